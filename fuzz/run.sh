#!/usr/bin/env bash
# Runs the fuzz targets side by side, each for a bounded time:
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# BUILD_DIR holds the targets (cmake -S fuzz -B BUILD_DIR ...). Each target starts from its committed
# seeds (fuzz/seeds/<name>) and from what earlier runs found (BUILD_DIR/corpus/<name>, not committed).
# A crash, a leak, a time-out or a sanitizer's report stops that target with the input that caused it
# saved in BUILD_DIR/artifacts/; the script then exits 1. The figures go to BUILD_DIR/fuzz-summary.txt.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
seconds="$2"
shift 2
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(region spice_link spice_session)

mkdir -p "$build/artifacts"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    # The target's dictionary (fuzz/region.dict, fuzz/spice.dict for both SPICE targets).
    dict="$here/$t.dict"
    [ -f "$dict" ] || dict="$here/${t%%_*}.dict"
    dictArg=()
    [ -f "$dict" ] && dictArg=(-dict="$dict")
    # close_fd_mask=2: the viewer's diagnostic lines would drown libFuzzer's own; the sanitizers'
    # reports still reach the log. The region target makes textures of up to 16 MiB: rss limit raised.
    "$build/${t}_fuzz" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 -rss_limit_mb=4096 \
        -timeout=30 "${dictArg[@]}" -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$here/seeds/$t" \
        > "$build/fuzz-$t.log" 2>&1 &
    pids+=($!)
done

summary="$build/fuzz-summary.txt"
: > "$summary"
failed=0
for i in "${!targets[@]}"; do
    t="${targets[$i]}"
    log="$build/fuzz-$t.log"
    wait "${pids[$i]}"
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    files=$(ls "$build/corpus/$t" | wc -l)
    if [ $status -eq 0 ]; then
        line="$t: ${runs:-?} executions in $seconds s (${rate:-?}/s), ${cov:-cov: ?}, corpus $files inputs, nothing found"
    else
        # The input that caused it, as libFuzzer names it ("Test unit written to PATH").
        repro=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
        line="$t: FAILED with status $status after ${runs:-?} executions (${rate:-?}/s), ${cov:-cov: ?}; reproducer ${repro:-none written}; log $log"
        failed=1
        grep -E 'ERROR|SUMMARY' "$log" | head -5
    fi
    echo "$line" | tee -a "$summary"
done
exit $failed
