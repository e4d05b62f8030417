#!/usr/bin/env bash
# Many mirrors of one source, and the source's memory behind a stopped one:
# bench_side_ours's fanout scenario with 1, 2, 4 and 8 mirrors (the source
# pinned to one CPU, the mirrors in turn to four others: two a CPU at 8),
# and its slow scenario with output buffers of 256 KiB, 1 MiB and 4 MiB.
# Three runs; each ratio is taken within one run (against the single
# mirror of the same run), and the table keeps the worst of the three.
#
#   bench/run-fanout.sh [build dir]      (default build/release)
#
# Environment: SRC_CPU (default 2), MIRROR_CPUS (default 3,4,5,6), RUNS
# (default 3), REPS (default 5), CHANGES (default 1000000), STOP_MS (default
# 5000), REPORT_ONLY (see below). The copies of the program and each run's JSON lines stay in $OUT
# (default a temporary directory, printed at the end). Needs taskset and
# python3.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
src_cpu=${SRC_CPU:-2}
mirror_cpus=${MIRROR_CPUS:-3,4,5,6}
runs=${RUNS:-3}
reps=${REPS:-5}
changes=${CHANGES:-1000000}
stop_ms=${STOP_MS:-5000}
out=${OUT:-$(mktemp -d /tmp/bench-fanout.XXXXXX)}
mkdir -p "$out/bin" "$out/lib"

if [[ ! -x $build/bin/bench_side_ours ]]; then
    echo "run-fanout: $build/bin/bench_side_ours not built (cmake --build $build --target bench_side_ours)" >&2
    exit 1
fi
# Copies, so that a rebuild of the tree during the runs cannot mix builds.
cp "$build/bin/bench_side_ours" "$out/bin/"
cp -P "$build"/lib/*.so* "$out/lib/"
export LD_LIBRARY_PATH="$out/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# REPORT_ONLY=1: the table of the JSON lines already in $OUT, no runs.
[[ ${REPORT_ONLY:-0} == 1 ]] && runs=0
for run in $(seq 1 "$runs"); do
    for n in 1 2 4 8; do
        taskset -c "$src_cpu" "$out/bin/bench_side_ours" fanout --reps "$reps" --changes "$changes" \
            --mirrors "$n" --mirror-cpus "$mirror_cpus" |
            sed "s/^/{\"run\": $run, \"mirrors\": $n, \"r\": /; s/\$/}/" >>"$out/fanout.jsonl"
    done
    for kib in 256 1024 4096; do
        taskset -c "$src_cpu" "$out/bin/bench_side_ours" slow --reps 1 --stop-ms "$stop_ms" \
            --buffer-kib "$kib" --replica-cpu "${mirror_cpus%%,*}" |
            sed "s/^/{\"run\": $run, \"kib\": $kib, \"r\": /; s/\$/}/" >>"$out/slow.jsonl"
    done
done

python3 - "$out" <<'EOF'
import json, sys
out = sys.argv[1]
fan = [json.loads(l) for l in open(f"{out}/fanout.jsonl")]
slow = [json.loads(l) for l in open(f"{out}/slow.jsonl")]
runs = sorted({x["run"] for x in fan})
med = {(x["run"], x["mirrors"]): x["r"]["median"] for x in fan}
# The figures of each row are those of its worst run, the single mirror's of the same run beside them.
print("| mirrors | per mirror (least), M changes/s | total, M/s | single mirror, M/s | per mirror / single"
      " | total / single | source CPU ns/change | CPU per added mirror / first's | per mirror / single, runs |")
print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
for n in (1, 2, 4, 8):
    worst = None
    for r in runs:
        one, m = med[(r, 1)], med[(r, n)]
        per = m["per_mirror_least_mchanges_s"] / one["per_mirror_least_mchanges_s"]
        tot = m["total_mchanges_s"] / one["total_mchanges_s"]
        cpu = ((m["source_cpu_ns_per_change"] - one["source_cpu_ns_per_change"]) / (n - 1)
               / one["source_cpu_ns_per_change"]) if n > 1 else 1.0
        row = (per, tot, cpu, m, one)
        # The worst run: the least share per mirror.
        if worst is None or per < worst[0]:
            worst = row
    per, tot, cpu, m, one = worst
    totw = min(med[(r, n)]["total_mchanges_s"] / med[(r, 1)]["total_mchanges_s"] for r in runs)
    cpuw = max(((med[(r, n)]["source_cpu_ns_per_change"] - med[(r, 1)]["source_cpu_ns_per_change"]) / (n - 1)
                / med[(r, 1)]["source_cpu_ns_per_change"]) if n > 1 else 1.0 for r in runs)
    print(f"| {n} | {m['per_mirror_least_mchanges_s']:.1f} | {m['total_mchanges_s']:.1f}"
          f" | {one['per_mirror_least_mchanges_s']:.1f} | {per:.2f}"
          f" | {totw:.2f} | {m['source_cpu_ns_per_change']:.1f} | {'—' if n == 1 else f'{cpuw:.2f}'}"
          " | " + " / ".join(f"{med[(r, n)]['per_mirror_least_mchanges_s'] / med[(r, 1)]['per_mirror_least_mchanges_s']:.2f}"
                             for r in runs) + " |")
print()
print("| buffer | peak growth (VmHWM), KiB, worst | over the bound, KiB | the Out's peak, KiB | growth at the end of the stall, KiB |")
print("| --- | --- | --- | --- | --- |")
for kib in (256, 1024, 4096):
    rows = [x["r"]["median"] for x in slow if x["kib"] == kib]
    w = max(rows, key=lambda d: d["hwm_growth_kib"])
    print(f"| {kib} KiB | {w['hwm_growth_kib']:.0f} | {w['hwm_growth_kib'] - kib:+.0f} | {w['out_peak_kib']:.0f}"
          f" | {w['rss_growth_mib'] * 1024:.0f} |")
EOF
echo "run-fanout: the runs' JSON lines are in $out" >&2
