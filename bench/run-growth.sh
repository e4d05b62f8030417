#!/usr/bin/env bash
# How the initial sync's cost grows with the model: bench_side_ours sync of
# a cell of 1k, 10k, 100k and 300k QorConfigs (the source on one CPU, its
# replica on another), three runs; per run the median of the repetitions
# at each size, the ratio 100k / 10k and the time per object at 300k
# against that at 10k; then the worst of the runs.
#
#   bench/run-growth.sh [build dir]      (default build/release)
#
# Environment: SRC_CPU (default 10), REPLICA_CPU (default 11), RUNS
# (default 3), REPS (default 5). The copies of the program and its
# libraries, and each run's JSON lines, stay in $OUT (default a temporary
# directory, printed at the end).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
src_cpu=${SRC_CPU:-10}
replica_cpu=${REPLICA_CPU:-11}
runs=${RUNS:-3}
reps=${REPS:-5}
out=${OUT:-$(mktemp -d /tmp/bench-growth.XXXXXX)}
mkdir -p "$out/bin" "$out/lib"

if [[ ! -x $build/bin/bench_side_ours ]]; then
    echo "run-growth: $build/bin/bench_side_ours not built (cmake --build $build --target bench_side_ours)" >&2
    exit 1
fi
# Copies, so that a rebuild of the tree during the runs cannot mix two builds.
cp "$build/bin/bench_side_ours" "$out/bin/"
cp -P "$build"/lib/*.so* "$out/lib/"
export LD_LIBRARY_PATH="$out/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

sizes=(1000 10000 100000 300000)
for ((i = 1; i <= runs; ++i)); do
    : > "$out/run$i.jsonl"
    for n in "${sizes[@]}"; do
        taskset -c "$src_cpu" "$out/bin/bench_side_ours" sync --reps "$reps" --objects "$n" \
            --replica-cpu "$replica_cpu" |
            sed "s/\"scenario\": \"sync\"/\"scenario\": \"sync\", \"objects\": $n/" >> "$out/run$i.jsonl"
    done
done

python3 - "$out" "$runs" <<'EOF'
import json
import sys

out, runs = sys.argv[1], int(sys.argv[2])
rows = []
for i in range(1, runs + 1):
    t = {}
    with open(f"{out}/run{i}.jsonl") as f:
        for line in f:
            d = json.loads(line)
            t[d["objects"]] = d["median"]["time_ms"]
    rows.append(t)
print("| run | 1k (ms) | 10k (ms) | 100k (ms) | 300k (ms) | 100k / 10k | per object, 300k / 10k |")
print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
worst = [0.0, 0.0]
for i, t in enumerate(rows, 1):
    g = t[100000] / t[10000]
    p = (t[300000] / 300000) / (t[10000] / 10000)
    worst = [max(worst[0], g), max(worst[1], p)]
    print(f"| {i} | {t[1000]:.2f} | {t[10000]:.2f} | {t[100000]:.1f} | {t[300000]:.1f} | {g:.2f} | {p:.2f} |")
print(f"| worst | | | | | {worst[0]:.2f} | {worst[1]:.2f} |")
EOF
echo "run-growth: runs in $out" >&2
