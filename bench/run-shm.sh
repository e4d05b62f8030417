#!/usr/bin/env bash
# The shared-memory transport's figures (docs/performance.md, "Shared memory on one host"):
# three runs of each, the source pinned to one core and its replica to another.
#
#   bench/run-shm.sh [build dir] (default build/release; SRC_CPU=12 REPLICA_CPU=13)
#
# Prints one line per run: the one-way latency medians (µs) of the bare socket's floor, shm and
# unix with the loops sleeping, of the floor and shm spinning, the changes/s (millions) with the
# source yielding every 100, and the replica's idle CPU (%) with a 50 µs spin and without.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
B="${1:-build/release}/bin/bench_side_ours"
SRC_CPU="${SRC_CPU:-12}"
REPLICA_CPU="${REPLICA_CPU:-13}"
P="taskset -c $SRC_CPU"
m() { grep -o "\"$1\": [0-9.]*" | head -1 | awk '{print $2}'; }
for run in 1 2 3; do
  fs=$($P $B floor --round-trips 10000 --replica-cpu $REPLICA_CPU | tail -1 | m one_way_median_us)
  ls=$($P $B latency --transport shm --round-trips 10000 --replica-cpu $REPLICA_CPU | tail -1 | m one_way_median_us)
  lu=$($P $B latency --transport unix --round-trips 10000 --replica-cpu $REPLICA_CPU | tail -1 | m one_way_median_us)
  fsp=$($P $B floor --spin 1 --round-trips 10000 --replica-cpu $REPLICA_CPU | tail -1 | m one_way_median_us)
  lsp=$($P $B latency --transport shm --spin 1 --round-trips 10000 --replica-cpu $REPLICA_CPU | tail -1 | m one_way_median_us)
  ru=$($P $B rate --transport unix --yield-every 100 --changes 1000000 --replica-cpu $REPLICA_CPU | tail -1 | m changes_per_s_millions)
  rs=$($P $B rate --transport shm --yield-every 100 --changes 1000000 --replica-cpu $REPLICA_CPU | tail -1 | m changes_per_s_millions)
  iu=$($P $B idle --transport unix --spin-us 50 --replica-cpu $REPLICA_CPU | tail -1 | m replica_cpu_percent)
  is=$($P $B idle --transport shm --spin-us 50 --replica-cpu $REPLICA_CPU | tail -1 | m replica_cpu_percent)
  i0u=$($P $B idle --transport unix --replica-cpu $REPLICA_CPU | tail -1 | m replica_cpu_percent)
  i0s=$($P $B idle --transport shm --replica-cpu $REPLICA_CPU | tail -1 | m replica_cpu_percent)
  echo "run $run: sleep floor $fs shm $ls unix $lu | spin floor $fsp shm $lsp | rate unix $ru shm $rs | idle50 unix $iu shm $is | idle0 unix $i0u shm $i0s"
done
