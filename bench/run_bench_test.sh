#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# bench/run-bench and chd_bench_baseline on a tiny mix: a build directory of links to the real
# programs, and a bench-data cache that already holds a small fs.iso, so that a run takes
# seconds instead of the hour the real data costs. One case per run:
#
#   run_bench_test.sh CASE RUN_BENCH CHDISO MAKE_IMAGE BASELINE CHD
#
#   micro_error     a micro-benchmark that finds its result wrong (Google Benchmark marks it
#                   in the JSON and still exits 0) fails the run, and no table is written
#   micro_unavailable  a form of a routine that this processor cannot run is no failure
#   chd_rebuilt     the chd program is brought up to date before it is measured, also when a
#                   build of it is already there
#   source_line     the tables name every file measured that differs from the commit: the
#                   library's (base/ too), chdiso's and chd's (a made-up source tree)
#   baseline_median with an even number of runs, the baseline's `seconds` is the mean of the
#                   two middle runs: for two runs, halfway between the fastest and the slowest
set -euo pipefail

[ $# -eq 6 ] || { echo "usage: run_bench_test.sh CASE RUN_BENCH CHDISO MAKE_IMAGE BASELINE CHD" >&2; exit 2; }
case_name=$1 run_bench=$2 chdiso=$3 make_image=$4 baseline=$5 chd=$6
for tool in hyperfine jq git /usr/bin/time; do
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

# The build directory holds no build to run: a stand-in cmake logs its calls.
mkdir -p "$work/bin"
cat > "$work/bin/cmake" <<EOF
#!/bin/sh
echo "cmake \$*" >> "$work/cmake-calls"
EOF
chmod +x "$work/bin/cmake"

# run-bench on mix c, one run a command; its status, output in $work/run.log.
run_bench() {
  local status=0
  env BENCH_DATA="$data" BENCH_MIXES=c BENCH_RUNS=1 PATH="$work/bin:$PATH" "$@" \
      "$run_bench" "$build" > "$work/run.log" 2>&1 || status=$?
  return "$status"
}

case $case_name in
  micro_error | micro_unavailable)
    # As Google Benchmark behaves when a benchmark calls SkipWithError: the benchmark is marked
    # in the output, the others are measured, and the program exits 0. Both cases have the
    # form that this processor cannot run; micro_error also has a wrong result.
    cat > "$work/micro.json" <<'JSON'
{"context": {}, "benchmarks": [
  {"name": "cd_ecc/avx2", "run_type": "iteration", "error_occurred": true,
   "error_message": "this processor cannot run this form"},
  {"name": "codec/cdzl/library", "run_type": "iteration", "iterations": 100,
   "real_time": 22.1, "cpu_time": 22.0, "time_unit": "us"}]}
JSON
    if [ "$case_name" = micro_error ]; then
      jq '.benchmarks += [{"name": "codec/cdzl/ours", "run_type": "iteration",
          "error_occurred": true, "error_message": "our codec decoded the hunk wrongly"}]' \
          "$work/micro.json" > "$work/micro-error.json"
      mv "$work/micro-error.json" "$work/micro.json"
    fi
    cat > "$build/bench/chd_micro_bench" <<EOF
#!/bin/sh
for arg; do case \$arg in --benchmark_out=*) out=\${arg#--benchmark_out=} ;; esac; done
cp "$work/micro.json" "\$out"
echo "micro-benchmarks of $work/micro.json"
EOF
    chmod +x "$build/bench/chd_micro_bench"
    status=0
    run_bench BENCH_CHD=0 || status=$?
    if [ "$case_name" = micro_error ]; then
      [ "$status" -ne 0 ] || { cat "$work/run.log" >&2; fail "run-bench exited 0 after a micro-benchmark failed"; }
      grep -q '^run-bench: micro-benchmark codec/cdzl/ours failed' "$work/run.log" ||
        fail "run-bench did not name the failed benchmark"
      [ ! -e "$build/bench-results/table.md" ] || fail "run-bench wrote a table after a failed step"
    else
      [ "$status" -eq 0 ] || { cat "$work/run.log" >&2; fail "run-bench exited $status"; }
      [ -s "$build/bench-results/table.md" ] || fail "run-bench wrote no table"
    fi
    ! grep -q '^run-bench: micro-benchmark cd_ecc/avx2' "$work/run.log" ||
      fail "run-bench took a form this processor cannot run for a failure"
    ;;
  chd_rebuilt)
    status=0
    run_bench BENCH_MICRO=0 BENCH_CUE=0 || status=$?
    [ "$status" -eq 0 ] || { cat "$work/run.log" >&2; fail "run-bench exited $status"; }
    grep -qxF "cmake --build $build --target chd_cli" "$work/cmake-calls" 2>/dev/null ||
      fail "run-bench measured the chd it found without bringing it up to date"
    [ -s "$build/bench-results/chd-table.md" ] || fail "run-bench wrote no chd table"
    ;;
  source_line)
    # A source tree with one file in each place whose code is measured, each then changed.
    tree=$work/tree
    places=(base bits chd codecs tool cli)
    mkdir -p "${places[@]/#/$tree/}"
    for place in "${places[@]}"; do echo "// $place" > "$tree/$place/code.cpp"; done
    git -C "$tree" init -q
    git -C "$tree" add .
    git -C "$tree" -c user.name=bench -c user.email=bench@localhost commit -q -m sources
    for place in "${places[@]}"; do echo "// changed" >> "$tree/$place/code.cpp"; done
    echo "CMAKE_HOME_DIRECTORY:INTERNAL=$tree" > "$build/CMakeCache.txt"
    status=0
    run_bench BENCH_MICRO=0 BENCH_CUE=0 || status=$?
    [ "$status" -eq 0 ] || { cat "$work/run.log" >&2; fail "run-bench exited $status"; }
    for table in table chd-table; do
      header=$(head -n 1 "$build/bench-results/$table.md")
      for place in "${places[@]}"; do
        case $header in
          *"uncommitted changes to"*"$place/code.cpp"*) ;;
          *) fail "$table.md does not name the change to $place/code.cpp: $header" ;;
        esac
      done
    done
    ;;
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
