#!/usr/bin/env bash
# The memory of `qorctl watch` against that of a library mirror of the same
# model, measured in one run: a `qorctl serve --model` of a cell of N chips
# and a cell status of N statuses (2N+3 entities), mirrored by
# `qor_test_server --mirror` (a Kel::Mount into a directory, nothing else)
# and then by `qorctl watch`; for each, its peak resident size (VmHWM) once
# it is synchronised. Three runs; prints each run's figures and ratio and
# the worst ratio. `qorctl watch --once` (which prints the model and exits)
# is measured too, with /usr/bin/time, when that is installed.
#
#   bench/run-watch-memory.sh [build dir]      (default build/release)
#
# Environment: CHIPS (default 20000, so 40003 entities), RUNS (default 3),
# CPU (default 2: every process pinned there with taskset). The goal in
# docs/performance.md: watch at most 1.5 times the library mirror.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
chips=${CHIPS:-20000}
runs=${RUNS:-3}
cpu=${CPU:-2}
qorctl=$build/bin/qorctl
mirror=$build/bin/qor_test_server
for b in "$qorctl" "$mirror"; do
    if [[ ! -x $b ]]; then
        echo "run-watch-memory: $b not built (cmake --build --preset release)" >&2
        exit 1
    fi
done

work=$(mktemp -d /tmp/watch-memory.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

model=$work/chips.model
{
    echo "new SmbusDevice smbus0"
    echo "new CellConfig cell0"
    echo "new CellStatus cell0status"
    for ((i = 0; i < chips; ++i)); do echo "set /cell0 qorConfig ['chip$i', &null]"; done
    for ((i = 0; i < chips; ++i)); do echo "set /cell0status qorStatus ['chip$i']"; done
} >"$model"

# Waits (at most 60 s) until file has a line matching pattern.
await() {
    local file=$1 pattern=$2
    for ((t = 0; t < 600; ++t)); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "run-watch-memory: no '$pattern' in $file:" >&2
    cat "$file" >&2
    return 1
}
peakKb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

echo "model: $((2 * chips + 3)) entities; $(basename "$qorctl") and $(basename "$mirror") from $build, pinned to CPU $cpu"
worst=0
for ((run = 1; run <= runs; ++run)); do
    socket=$work/run$run/socket
    taskset -c "$cpu" "$qorctl" serve --model "$model" --socket "$socket" >"$work/serve$run.out" 2>&1 &
    serve=$!
    pids+=("$serve")
    await "$work/serve$run.out" "^listening "

    # The library mirror: it exits at the end of its input, held open here.
    mkfifo "$work/in$run"
    taskset -c "$cpu" "$mirror" --mirror "unix:$socket" <"$work/in$run" >"$work/mirror$run.out" 2>&1 &
    m=$!
    pids+=("$m")
    exec 3>"$work/in$run"
    await "$work/mirror$run.out" "^synced"
    mirrorKb=$(peakKb "$m")
    exec 3>&-
    wait "$m" || true

    taskset -c "$cpu" "$qorctl" watch --connect "unix:$socket" >"$work/watch$run.out" 2>&1 &
    w=$!
    pids+=("$w")
    await "$work/watch$run.out" " synced: "
    watchKb=$(peakKb "$w")
    kill -INT "$w"
    wait "$w" || true

    once=""
    if [[ -x /usr/bin/time ]]; then
        onceKb=$(/usr/bin/time -f %M taskset -c "$cpu" "$qorctl" watch --once --connect "unix:$socket" \
            2>&1 >/dev/null | tail -1)
        once=$(awk -v o="$onceKb" -v m="$mirrorKb" 'BEGIN { printf "; watch --once %.1f MB, %.2f", o / 1024, o / m }')
    fi
    kill "$serve"
    wait "$serve" || true

    ratio=$(awk -v w="$watchKb" -v m="$mirrorKb" 'BEGIN { printf "%.3f", w / m }')
    worst=$(awk -v a="$worst" -v b="$ratio" 'BEGIN { print (b > a ? b : a) }')
    awk -v r="$run" -v m="$mirrorKb" -v w="$watchKb" -v x="$ratio" -v o="$once" \
        'BEGIN { printf "run %d: library mirror %.1f MB, watch %.1f MB: %s%s\n", r, m / 1024, w / 1024, x, o }'
done
echo "worst watch / library mirror: $worst (goal: at most 1.5)"
