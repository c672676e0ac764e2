#!/usr/bin/env bash
# Runs every benchmark and prints one table: each figure beside the reference it was measured against
# in the same run, the ratio, and the target. Also writes the table as Markdown to
# $BUILD/benchmarks.md, for BENCHMARKS.md.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$here/build}"
rows="$(mktemp)"
trap 'rm -f "$rows"' EXIT

run() {
  echo "bench: $*" >&2
  "$@" 2>>"$build/bench.log" | grep '^ROW' >>"$rows" || echo "bench: $1 failed, see $build/bench.log" >&2
}
: >"$build/bench.log"
# BENCH_ONLY=side runs the side-by-side with remote-viewer alone (make bench-side); BENCH_SIDE=0
# leaves it out.
if [ "${BENCH_ONLY:-}" != side ]; then
  run "$build/bench/decode_bench"
  PLORAT_BIN="$build/plorat" run "$build/bench/pipeline_bench" "${PIPELINE_FRAMES:-120}"
  run "$build/bench/input_bench" 10000
  run "$build/bench/steady_bench"
fi
# The viewer and remote-viewer on one booted guest, taking turns (a few minutes); PLORAT_BIN and
# PLORAT_OLD_BIN choose the viewers (see bench/side_by_side.sh).
if [ "${BENCH_SIDE:-1}" != 0 ]; then
  BUILD="$build" run bash "$here/bench/side_by_side.sh"
fi

cpu="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
header="machine: $cpu, $(nproc) cores; $(date -u +%Y-%m-%d)"
{
  echo "$header"
  echo
  printf 'group\tmeasured\tours\treference\tunit\tratio\ttarget\tverdict\n'
  cut -f2- "$rows"
} | column -t -s $'\t'

{
  echo "$header"
  echo
  echo "| group | measured | ours | reference | unit | ratio | target | verdict |"
  echo "|---|---|---|---|---|---|---|---|"
  cut -f2- "$rows" | sed 's/\t/ | /g; s/^/| /; s/$/ |/'
} >"$build/benchmarks.md"
echo "bench: table written to $build/benchmarks.md" >&2
