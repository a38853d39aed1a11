#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 in the build folder the
# sanitized unit tests share (scripts/instrumented-tree.sh), lists them, and
# runs each for a bounded time from its seed corpus (fuzz/corpus/<target>),
# as many at once as the jobs given; prints the executions of each. Each
# target's source names the longest input it takes ("// max_len: N", what
# its input may really be); a target without one fails the run. New
# inputs go to the build folder, never into the seeds; a crash leaves its
# input in <build dir>/fuzz/artifacts, prints the end of its log and fails
# the run. The last line counts the targets: "fuzz: N passed, N failed".
#
#   scripts/fuzz.sh [build dir] [seconds per target] [jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build-sanitize}
seconds=${2:-60}
jobs=${3:-$(nproc)}

source "$root/scripts/instrumented-tree.sh"
configure_instrumented_tree "$root" "$build_dir"
cmake --build "$build_dir" -j "$jobs" --target fuzzers

mapfile -t targets < <(grep -v '^$' "$build_dir/fuzz/fuzzers.txt")
echo "fuzz targets: ${targets[*]}"
artifacts=$build_dir/fuzz/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The longest input of a target, from its source's "// max_len: N" line.
max_len_of() {
  sed -n -E 's#^// max_len: ([0-9]+)$#\1#p' "$root/fuzz/$1.cc" | head -1
}

# Runs one target; its summary line goes to <build dir>/fuzz/<target>.result.
run_target() {
  local target=$1 work=$build_dir/fuzz/corpus/$1 log=$build_dir/fuzz/$1.log result max_len
  mkdir -p "$work"
  max_len=$(max_len_of "$target")
  # -print_funcs=0: naming each newly covered function runs the symbolizer,
  # which otherwise takes most of a short run.
  if [[ -z "$max_len" ]]; then
    echo "fuzz/$target.cc names no \"// max_len: N\"" >"$log"
    result="FAILED (see $log)"
  elif "$build_dir/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 -print_funcs=0 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/$target-" "$work" "$root/fuzz/corpus/$target" \
      >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $target: ${runs:-?} executions in ${seconds}s, $result" | tee "$build_dir/fuzz/$target.result"
}

for target in "${targets[@]}"; do
  rm -f "$build_dir/fuzz/$target.result"
  while (( $(jobs -rp | wc -l) >= jobs )); do
    wait -n || true
  done
  run_target "$target" &
done
wait
passed=0 failed=0
for target in "${targets[@]}"; do
  if grep -q ', ok$' "$build_dir/fuzz/$target.result" 2>/dev/null; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    # The build folder may not outlive the run (CI): show the report here.
    echo "fuzz $target failed; the end of its log:"
    tail -n 60 "$build_dir/fuzz/$target.log" 2>/dev/null || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
(( failed == 0 ))
