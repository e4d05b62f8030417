#!/usr/bin/env bash
# Runs bench_replication pinned to one CPU three times (medians of five
# repetitions each) and prints, for every ratio of docs/performance.md, the
# value of each run and the worst of the three.
#
#   bench/run-replication.sh [build dir]      (default build/release)
#
# The program and the project's libraries are copied first and the copies run
# (LD_LIBRARY_PATH wins over the build's RUNPATH), so that a rebuild of the
# tree while the runs go on cannot mix two builds in one comparison.
#
# Environment: CPU (default 2), RUNS (default 3), REPS (default 5). Needs
# taskset and python3. The copies and the JSON of each run are kept in $OUT
# (default a temporary directory, printed at the end).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
bin=$build/bin/bench_replication
cpu=${CPU:-2}
runs=${RUNS:-3}
reps=${REPS:-5}
out=${OUT:-$(mktemp -d /tmp/bench-replication.XXXXXX)}
mkdir -p "$out"

if [[ ! -x $bin ]]; then
    echo "run-replication: $bin not built (cmake --build --preset release --target bench_replication)" >&2
    exit 1
fi

mkdir -p "$out/bin" "$out/lib"
cp "$bin" "$out/bin/"
cp -P "$build"/lib/*.so* "$out/lib/"
echo "run-replication: running a copy of $bin (built $(stat -c %y "$bin"))" >&2

for ((i = 1; i <= runs; ++i)); do
    echo "===== run $i of $runs: taskset -c $cpu $bin --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true" >&2
    LD_LIBRARY_PATH="$out/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        taskset -c "$cpu" "$out/bin/bench_replication" --benchmark_repetitions="$reps" \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/run$i.json" --benchmark_out_format=json >&2
done

python3 - "$out" "$runs" <<'EOF'
import json
import sys

out, runs = sys.argv[1], int(sys.argv[2])

def medians(path):
    with open(path) as f:
        doc = json.load(f)
    m = {}
    for b in doc["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            sys.exit(f"run-replication: {b['run_name']} failed: {b.get('error_message')}")
        m[b["run_name"]] = b
    return m

def get(m, name, key):
    if name not in m:
        return None
    return m[name].get(key)

def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b

# name, how it is computed from one run's medians, which way is better
# ("low": the worst run is the highest value, "high": the lowest), format.
stream = [k for k in ("100000/1000", "100000/100")]
rows = [("Record/protobuf bytes", lambda m: get(m, "Record/protobuf", "bytes"), "low", "{:.0f}")]
# Ours in the format version a connection speaks, and in version 1.
for ours, label in (("ours", ""), ("ours-v1", "v1 ")):
    rows += [
        (f"Record/{ours}/{k} bytes", lambda m, ours=ours, k=k: get(m, f"Record/{ours}/{k}", "bytes"),
         "low", "{:.0f}") for k in ("steady", "first")
    ] + [
        (f"time {label}{k} / protobuf",
         lambda m, ours=ours, k=k: ratio(get(m, f"Record/{ours}/{k}", "real_time"),
                                         get(m, "Record/protobuf", "real_time")),
         "low", "{:.2f}") for k in ("steady", "first")
    ]
for k in stream:
    rows += [
        (f"stream {k} ours / bare (rate)",
         lambda m, k=k: ratio(get(m, f"Stream/ours/{k}", "items_per_second"),
                              get(m, f"Stream/bare/{k}", "items_per_second")),
         "high", "{:.3f}"),
        (f"stream {k} ours, M changes/s",
         lambda m, k=k: (lambda v: None if v is None else v / 1e6)(
             get(m, f"Stream/ours/{k}", "items_per_second")),
         "high", "{:.2f}"),
        (f"stream {k} bare, M changes/s",
         lambda m, k=k: (lambda v: None if v is None else v / 1e6)(
             get(m, f"Stream/bare/{k}", "items_per_second")),
         "high", "{:.1f}"),
        (f"stream {k} records applied per change",
         lambda m, k=k: get(m, f"Stream/ours/{k}", "applied"), "low", "{:.3f}"),
    ]
rows += [
    ("round idle 1000 / idle 1",
     lambda m: ratio(get(m, "Round/idle/1000", "real_time"), get(m, "Round/idle/1", "real_time")),
     "low", "{:.2f}"),
]

all_runs = [medians(f"{out}/run{i}.json") for i in range(1, runs + 1)]
w = max(len(r[0]) for r in rows)
print()
print(f"{'ratio (medians of each run)':<{w}}  " + "  ".join(f"{'run ' + str(i):>8}" for i in range(1, runs + 1)) + "     worst")
for name, f, better, fmt in rows:
    vals = [f(m) for m in all_runs]
    shown = [("—" if v is None else fmt.format(v)) for v in vals]
    have = [v for v in vals if v is not None]
    worst = None if not have else (max(have) if better == "low" else min(have))
    print(f"{name:<{w}}  " + "  ".join(f"{s:>8}" for s in shown) +
          f"  {('—' if worst is None else fmt.format(worst)):>8}")
print()
print(f"JSON of each run: {out}")
EOF
