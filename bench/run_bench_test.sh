#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# bench/run-bench and chd_bench_baseline on a tiny mix: a build directory of links to the real
# programs, and a bench-data cache that already holds a small fs.iso, so that a run takes
# seconds instead of the hour the real data costs. One case per run:
#
#   run_bench_test.sh CASE RUN_BENCH CHDISO MAKE_IMAGE BASELINE CHD
#
#   baseline_median with an even number of runs, the baseline's `seconds` is the mean of the
#                   two middle runs: for two runs, halfway between the fastest and the slowest
set -euo pipefail

[ $# -eq 6 ] || { echo "usage: run_bench_test.sh CASE RUN_BENCH CHDISO MAKE_IMAGE BASELINE CHD" >&2; exit 2; }
case_name=$1 run_bench=$2 chdiso=$3 make_image=$4 baseline=$5 chd=$6
for tool in hyperfine jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run-bench test: $tool is not installed"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/chd-run-bench-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "run-bench test ($case_name): FAILED: $*" >&2
  exit 1
}

# The build directory as run-bench expects it, the programs linked in.
build=$work/build
mkdir -p "$build/tests" "$build/bench" "$build/cli"
ln -s "$chdiso" "$build/chdiso"
ln -s "$make_image" "$build/tests/chd_make_image"
ln -s "$baseline" "$build/bench/chd_bench_baseline"
ln -s "$chd" "$build/cli/chd"
echo "CMAKE_HOME_DIRECTORY:INTERNAL=$(cd "$(dirname "$run_bench")/.." && pwd)" > "$build/CMakeCache.txt"

# 2 MiB of varied bytes as the ISO of the file-system mixes; run-bench keeps what it finds.
data=$work/data
mkdir -p "$data"
awk 'BEGIN { srand(7); for (i = 0; i < 2 * 1024 * 1024; ++i) printf "%c", 32 + int(rand() * 3) * 31 + i % 7 }' \
    > "$data/fs.iso"
[ "$(stat -c %s "$data/fs.iso")" -eq $((2 * 1024 * 1024)) ] || fail "could not make fs.iso"

# run-bench on mix c, one run a command; its status, output in $work/run.log.
run_bench() {
  local status=0
  env BENCH_DATA="$data" BENCH_MIXES=c BENCH_RUNS=1 "$@" "$run_bench" "$build" \
      > "$work/run.log" 2>&1 || status=$?
  return "$status"
}

case $case_name in
  baseline_median)
    "$make_image" --track-type MODE1_RAW --codecs cdzl --frames-per-hunk 8 "$data/fs.iso" \
        "$work/image.chd" || fail "chd_make_image failed"
    # Take the pair of runs again until they differ by more than the printed precision, so
    # that the median and the slowest run can be told apart.
    for attempt in 1 2 3 4 5; do
      "$baseline" --runs 2 --no-check "$work/image.chd" > "$work/baseline.txt" ||
        fail "chd_bench_baseline failed"
      values=$(awk -F= '$1 == "seconds" { m = $2 } $1 == "seconds_min" { lo = $2 }
                        $1 == "seconds_max" { hi = $2 } END { print m, lo, hi }' "$work/baseline.txt")
      read -r median lowest highest <<< "$values"
      [ -n "$highest" ] || fail "the baseline printed no seconds: $(cat "$work/baseline.txt")"
      awk -v lo="$lowest" -v hi="$highest" 'BEGIN { exit !(hi - lo > 0.00001) }' && break
    done
    awk -v m="$median" -v lo="$lowest" -v hi="$highest" \
        'BEGIN { d = m - (lo + hi) / 2; exit !(d < 0.0000015 && d > -0.0000015) }' ||
      fail "median of two runs $lowest and $highest given as $median"
    ;;
  *)
    fail "no such case"
    ;;
esac
echo "run-bench test ($case_name): ok"
