#!/usr/bin/env bash
# Runs one fuzz target for a long time, outside CI, seeded with its kept corpus.
#
#   fuzz/run-long.sh [target] [seconds]     (defaults: attrlog_fuzz, 1800)
#
# Builds the fuzz preset into $FUZZ_BUILD_DIR (default build/fuzz-long, -j$FUZZ_JOBS, default 4)
# and runs fuzz_<target> as one process for that long. New inputs go to
# <build>/long/<target>/corpus, crashes, leaks and time-outs to <build>/long/<target>/artifacts.
# At the end the kept corpus and the new inputs are minimised together (-merge=1) into
# <build>/long/<target>/merged; with KEEP=1 that replaces fuzz/corpus/<target>/ (inputs the
# target writes itself when its first corpus folder is empty, gen*, are left out: it makes
# them again). An artifact found is a regression case: copy it to
# fuzz/regressions/<target>/, fix the fault, and test fuzz_<target>_regressions replays it.
# Exits non-zero when the run found something.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
target="${1:-attrlog_fuzz}"
seconds="${2:-1800}"
build="${FUZZ_BUILD_DIR:-build/fuzz-long}"
jobs="${FUZZ_JOBS:-4}"

[[ -f "fuzz/$target.cpp" ]] || { echo "run-long: no fuzz/$target.cpp" >&2; exit 2; }
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "run-long: seconds must be a number" >&2; exit 2; }

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target "fuzz_$target"
exe="$(cd "$build/bin" && pwd)/fuzz_$target"

work="$build/long/$target"
mkdir -p "$work/corpus" "$work/artifacts"
seeds=()
for d in "fuzz/corpus/$target" "fuzz/$target"; do
    [[ -d "$d" ]] && seeds+=("$(cd "$d" && pwd)")
done

echo "run-long: fuzz_$target for $seconds s, corpus $work/corpus ${seeds[*]}"
status=0
(cd "$work" && "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 \
    -rss_limit_mb=4096 -artifact_prefix=artifacts/ corpus "${seeds[@]}") 2>&1 |
    tee "$work/run.log" | grep -E '^(#[0-9]+ +(pulse|DONE)|==|SUMMARY|Done|stat::)' || true
if compgen -G "$work/artifacts/*" >/dev/null; then
    echo "run-long: found (see $work/run.log):"
    ls -l "$work/artifacts"
    status=1
fi

# The kept corpus and what this run added, minimised; the target's own seeds left out.
rm -rf "$work/merged" "$work/generated"
mkdir -p "$work/merged" "$work/generated"
"$exe" -runs=0 "$work/generated" >/dev/null 2>&1 || true
if compgen -G "$work/generated/*" >/dev/null; then cp "$work/generated/"* "$work/merged/"; fi
"$exe" -merge=1 "$work/merged" "${seeds[@]}" "$work/corpus" >"$work/merge.log" 2>&1
for f in "$work/generated/"*; do
    [[ -e "$f" ]] && rm -f "$work/merged/$(basename "$f")"
done
echo "run-long: minimised corpus: $(ls "$work/merged" | wc -l) inputs, $(cat "$work/merged/"* 2>/dev/null | wc -c) bytes in $work/merged"
if [[ "${KEEP:-0}" == 1 ]]; then
    rm -rf "fuzz/corpus/$target"
    mkdir -p "fuzz/corpus/$target"
    cp "$work/merged/"* "fuzz/corpus/$target/" 2>/dev/null || true
    echo "run-long: fuzz/corpus/$target replaced"
fi
exit "$status"
