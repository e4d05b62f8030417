#!/usr/bin/env bash
# Replication side by side with Qt Remote Objects, two processes each: runs
# bench_side_ours and bench_side_qtro through every scenario, the source
# pinned to one CPU and its replica to another (taskset), three runs; each
# figure is the median of the repetitions of one run, each ratio is taken
# within one run, and the table keeps the worst of the three. Then writes the
# table into docs/performance.md between its markers (the rest of the page is
# kept) and prints it.
#
#   bench/run-qtro.sh [build dir]      (default build/release)
#
# Before the runs, one strace of each source (strace -e trace=write,sendmsg,
# sendto -y) counts the bytes it wrote to its Unix socket, against the bytes
# per change the drivers report from their own counters.
#
# Environment: SRC_CPU (default 2), REPLICA_CPU (default 3), RUNS (default 3),
# REPS (default 5), SLOW_REPS (default 1), SMALL_BUFFER_KIB (default 256; the
# stopped-reader scenario of ours runs with the default buffer and with this
# one), NO_DOC=1 leaves docs/performance.md alone. Needs taskset, strace and
# python3. The copies of the programs, each run's JSON lines and the strace
# logs stay in $OUT (default a temporary directory, printed at the end).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
src_cpu=${SRC_CPU:-2}
replica_cpu=${REPLICA_CPU:-3}
runs=${RUNS:-3}
reps=${REPS:-5}
slow_reps=${SLOW_REPS:-1}
small_kib=${SMALL_BUFFER_KIB:-256}
out=${OUT:-$(mktemp -d /tmp/bench-qtro.XXXXXX)}
mkdir -p "$out/bin" "$out/lib"

for p in bench_side_ours bench_side_qtro; do
    if [[ ! -x $build/bin/$p ]]; then
        echo "run-qtro: $build/bin/$p not built (bench/install-peers.sh, then cmake and" \
             "cmake --build $build --target bench_side_ours bench_side_qtro)" >&2
        exit 1
    fi
    cp "$build/bin/$p" "$out/bin/"
done
# The copies run with the libraries of the same build, so a rebuild of the
# tree during the runs cannot mix two builds in one comparison.
cp -P "$build"/lib/*.so* "$out/lib/"
export LD_LIBRARY_PATH="$out/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
echo "run-qtro: copies of $build/bin/bench_side_{ours,qtro} in $out (built $(stat -c %y "$build/bin/bench_side_ours"))" >&2

side() { # system scenario args...
    local sys=$1
    shift
    taskset -c "$src_cpu" "$out/bin/bench_side_$sys" "$@" --replica-cpu "$replica_cpu"
}

# --- the byte counters checked against strace -----------------------------------------
strace_changes=10000
for sys in ours qtro; do
    log=$out/strace-$sys.txt
    # Only the source is traced (no -f): its writes to the socket, annotated by -y.
    taskset -c "$src_cpu" strace -y -e trace=write,sendmsg,sendto -o "$log" \
        "$out/bin/bench_side_$sys" every --reps 1 --changes "$strace_changes" \
        --replica-cpu "$replica_cpu" > "$out/strace-$sys.json"
done

for ((i = 1; i <= runs; ++i)); do
    f=$out/run$i.jsonl
    : > "$f"
    echo "===== run $i of $runs" >&2
    for sys in ours qtro; do
        side "$sys" tight --reps "$reps" >> "$f"
        side "$sys" every --reps "$reps" >> "$f"
        side "$sys" latency --reps "$reps" >> "$f"
        side "$sys" latency --reps "$reps" --spin 1 | sed 's/"scenario": "latency"/"scenario": "latency-spin"/' >> "$f"
        side "$sys" sync --reps "$reps" >> "$f"
        side "$sys" slow --reps "$slow_reps" >> "$f"
    done
    side ours slow --reps "$slow_reps" --buffer-kib "$small_kib" |
        sed 's/"scenario": "slow"/"scenario": "slow-small"/' >> "$f"
    side ours floor --reps "$reps" >> "$f"
    side ours floor --reps "$reps" --spin 1 | sed 's/"scenario": "floor"/"scenario": "floor-spin"/' >> "$f"
done

python3 - "$out" "$runs" "$strace_changes" "$small_kib" "${NO_DOC:-}" <<'EOF'
import json
import re
import sys

out, runs, strace_changes, small_kib, no_doc = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]

def load(path):
    m = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                d = json.loads(line)
                m[(d["system"], d["scenario"])] = d["median"]
    return m

def strace_bytes(sys_):
    # The socket writes (write(5<socket:[123]>, ...) = 82) after the source
    # told the replica what to expect: the changes, as the drivers count them.
    total = 0
    changing = False
    with open(f"{out}/strace-{sys_}.txt") as f:
        for line in f:
            if "<pipe:" in line and '"expect ' in line:
                changing = True
            elif changing and re.match(r"^(write|sendmsg|sendto)\(\d+<socket:", line):
                mm = re.search(r"= (\d+)$", line.strip())
                if mm:
                    total += int(mm.group(1))
    with open(f"{out}/strace-{sys_}.json") as f:
        counted = json.loads(f.read())["median"]["bytes_per_change"]
    return total / strace_changes, counted

all_runs = [load(f"{out}/run{i}.jsonl") for i in range(1, runs + 1)]

def g(m, sys_, sc, key):
    return m[(sys_, sc)][key]

# Each row: label, ours(m), peer(m), goal (a ratio not to exceed), formats.
rows = [
    ("tight loop: time to the last of 100,000 changes (ms)",
     lambda m: g(m, "ours", "tight", "time_ms"), lambda m: g(m, "qtro", "tight", "time_ms"), 1 / 15, "1/15", "{:.2f}"),
    ("every change delivered, all 100,000 in order (ms)",
     lambda m: g(m, "ours", "every", "time_ms"), lambda m: g(m, "qtro", "every", "time_ms"), 1 / 10, "1/10", "{:.2f}"),
    ("bytes per 32-bit change (every change delivered)",
     lambda m: g(m, "ours", "every", "bytes_per_change"), lambda m: g(m, "qtro", "every", "bytes_per_change"), 1 / 5, "1/5", "{:.1f}"),
    ("latency, one way, median, loops waiting in poll (µs)",
     lambda m: g(m, "ours", "latency", "one_way_median_us"), lambda m: g(m, "qtro", "latency", "one_way_median_us"), 1 / 2, "1/2", "{:.1f}"),
    ("latency, one way, p99, loops waiting in poll (µs)",
     lambda m: g(m, "ours", "latency", "one_way_p99_us"), lambda m: g(m, "qtro", "latency", "one_way_p99_us"), 1 / 2, "1/2", "{:.1f}"),
    ("latency, one way, median, loops spinning (µs)",
     lambda m: g(m, "ours", "latency-spin", "one_way_median_us"), lambda m: g(m, "qtro", "latency-spin", "one_way_median_us"), 1 / 2, "1/2", "{:.2f}"),
    ("latency, one way, p99, loops spinning (µs)",
     lambda m: g(m, "ours", "latency-spin", "one_way_p99_us"), lambda m: g(m, "qtro", "latency-spin", "one_way_p99_us"), 1 / 2, "1/2", "{:.2f}"),
    ("initial sync of 1000 objects: connect to synchronised (ms)",
     lambda m: g(m, "ours", "sync", "time_ms"), lambda m: g(m, "qtro", "sync", "time_ms"), 1 / 7, "1/7", "{:.2f}"),
    ("initial sync of 1000 objects: bytes to the replica",
     lambda m: g(m, "ours", "sync", "bytes"), lambda m: g(m, "qtro", "sync", "bytes"), 2 / 3, "2/3", "{:.0f}"),
    ("initial sync of 1000 objects: bytes both ways",
     lambda m: g(m, "ours", "sync", "bytes") + g(m, "ours", "sync", "bytes_back"),
     lambda m: g(m, "qtro", "sync", "bytes") + g(m, "qtro", "sync", "bytes_back"), 2 / 3, "2/3", "{:.0f}"),
    ("stopped reader: SIGCONT to the last value (ms), default buffer (1 MiB)",
     lambda m: g(m, "ours", "slow", "catch_up_ms"), lambda m: g(m, "qtro", "slow", "catch_up_ms"), 1 / 1000, "1/1000", "{:.1f}"),
    (f"stopped reader: SIGCONT to the last value (ms), ours with a {small_kib} KiB buffer",
     lambda m: g(m, "ours", "slow-small", "catch_up_ms"), lambda m: g(m, "qtro", "slow", "catch_up_ms"), 1 / 1000, "1/1000", "{:.2f}"),
]

def fmt_ratio(r):
    return f"{r:.3f}" if r >= 0.01 else f"1/{1 / r:.0f}"

table = []
per_run = []
for label, fo, fp, goal, goal_s, fmt in rows:
    ratios = [fo(m) / fp(m) for m in all_runs]
    worst_i = max(range(runs), key=lambda i: ratios[i])
    w = all_runs[worst_i]
    r = ratios[worst_i]
    met = "met" if r <= goal else "**missed**"
    table.append(f"| {label} | {fmt.format(fo(w))} | {fmt.format(fp(w))} | {fmt_ratio(r)} | ≤ {goal_s} | {met} |")
    per_run.append(f"| {label} | " + " | ".join(fmt_ratio(x) for x in ratios) + f" | {fmt_ratio(r)} |")

def worst(key_fn, high_is_bad=True):
    vals = [key_fn(m) for m in all_runs]
    return max(vals) if high_is_bad else min(vals)

lines = []
lines.append("| scenario | ours | Qt RO | ratio | goal (ours / Qt RO) | |")
lines.append("| --- | ---: | ---: | ---: | ---: | --- |")
lines += table
lines.append("")
lines.append("Ours and Qt RO: medians of the run with the worst ratio. The ratios of each run:")
lines.append("")
lines.append("| scenario | " + " | ".join(f"run {i}" for i in range(1, runs + 1)) + " | worst |")
lines.append("| --- | " + " | ".join("---:" for _ in range(runs)) + " | ---: |")
lines += per_run
lines.append("")

def fig(sys_, sc, key, f="{:.1f}"):
    vals = [m[(sys_, sc)][key] for m in all_runs]
    return " / ".join(f.format(v) for v in vals)

lines.append("Other figures, runs 1 / 2 / 3:")
lines.append("")
lines.append(f"- changes the replica saw in the tight loop: ours {fig('ours', 'tight', 'seen', '{:.0f}')}, "
             f"Qt RO {fig('qtro', 'tight', 'seen', '{:.0f}')} (of 100,000); every change delivered: "
             f"ours {fig('ours', 'every', 'seen', '{:.0f}')}, Qt RO {fig('qtro', 'every', 'seen', '{:.0f}')}, "
             "each in order (the drivers fail otherwise)")
lines.append(f"- latency floor, a bare Unix socket between the same two pinned processes, one way: median "
             f"{fig('bare', 'floor', 'one_way_median_us')} µs waiting in poll, "
             f"{fig('bare', 'floor-spin', 'one_way_median_us', '{:.2f}')} µs spinning")
lines.append(f"- stopped reader, source RSS (MiB) before / after the 5 s / after the catch-up: "
             f"ours {fig('ours', 'slow', 'rss_before_mib')}, {fig('ours', 'slow', 'rss_stopped_mib')}, "
             f"{fig('ours', 'slow', 'rss_after_mib')} (growth {fig('ours', 'slow', 'rss_growth_mib')}, "
             f"bound: the 1 MiB buffer); with the {small_kib} KiB buffer growth {fig('ours', 'slow-small', 'rss_growth_mib', '{:.2f}')}; "
             f"Qt RO {fig('qtro', 'slow', 'rss_before_mib')}, {fig('qtro', 'slow', 'rss_stopped_mib')}, "
             f"{fig('qtro', 'slow', 'rss_after_mib')}")
lines.append(f"- stopped reader, changes the replica saw: ours {fig('ours', 'slow', 'seen', '{:.0f}')} "
             f"({small_kib} KiB: {fig('ours', 'slow-small', 'seen', '{:.0f}')}), "
             f"Qt RO {fig('qtro', 'slow', 'seen', '{:.0f}')} of 10,000,000; the source's 10 million changes took "
             f"ours {fig('ours', 'slow', 'changes_s', '{:.2f}')} s, Qt RO {fig('qtro', 'slow', 'changes_s', '{:.2f}')} s")
sb = {s: strace_bytes(s) for s in ("ours", "qtro")}
lines.append(f"- bytes per change checked with strace (the source's socket writes, {strace_changes} changes): "
             f"ours {sb['ours'][0]:.2f} (its counter {sb['ours'][1]:.2f}), "
             f"Qt RO {sb['qtro'][0]:.2f} (/proc/self/io {sb['qtro'][1]:.2f})")
text = "\n".join(lines)
print()
print(text)
print()
print(f"JSON of each run: {out}")

if not no_doc:
    begin, end = "<!-- side-by-side-qtro:begin -->", "<!-- side-by-side-qtro:end -->"
    page = open("docs/performance.md").read()
    if begin not in page or end not in page:
        sys.exit("run-qtro: docs/performance.md lacks the markers " + begin + " and " + end)
    head, rest = page.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open("docs/performance.md", "w") as f:
        f.write(head + begin + "\n" + text + "\n" + end + tail)
    print("run-qtro: table written into docs/performance.md", file=sys.stderr)
EOF
