#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 in a build folder of their own,
# lists them, and runs each for a bounded time from its seed corpus
# (fuzz/corpus/<target>); prints the executions of each. New inputs go to
# the build folder, never into the seeds; a crash leaves its input in
# <build dir>/fuzz/artifacts and fails the run.
#
#   scripts/fuzz.sh [build dir] [seconds per target] [jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build-fuzz}
seconds=${2:-60}
jobs=${3:-$(nproc)}

export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_FLAGS_FUZZ="-O1 -g1" -DCMAKE_CXX_FLAGS_FUZZ="-O1 -g1" \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DBRINDLEX_FUZZ=ON -DBRINDLEX_BUILD_TESTS=OFF -DBRINDLEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzzers

mapfile -t targets < "$build_dir/fuzz/fuzzers.txt"
echo "fuzz targets: ${targets[*]}"
artifacts=$build_dir/fuzz/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for target in "${targets[@]}"; do
  [[ -z "$target" ]] && continue
  work=$build_dir/fuzz/corpus/$target
  mkdir -p "$work"
  log=$build_dir/fuzz/$target.log
  # -print_funcs=0: naming each newly covered function runs the symbolizer,
  # which otherwise takes most of a short run.
  if "$build_dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -print_funcs=0 -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$artifacts/$target-" "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $target: ${runs:-?} executions in ${seconds}s, $result"
done
exit $status
