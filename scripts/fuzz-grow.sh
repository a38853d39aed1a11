#!/usr/bin/env bash
# Grows the committed fuzz corpora offline: builds the libFuzzer targets like
# scripts/fuzz.sh, runs each named target (all without names) for the given
# time from its corpus, jobs at once, with the max_len its source names, then
# merges into fuzz/corpus/<target>/ only the new inputs that reach coverage
# the corpus does not (libFuzzer's -merge=1; the inputs already there stay,
# the new ones are named by their SHA-1). A crash stops that target's run
# and leaves its input in <build dir>/fuzz/artifacts; nothing of that run is
# merged. Prints the corpus size before and after.
#
#   scripts/fuzz-grow.sh [seconds per target] [jobs] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build-sanitize}
seconds=${1:-300}
jobs=${2:-2}
shift $(( $# >= 2 ? 2 : $# ))

source "$root/scripts/instrumented-tree.sh"
configure_instrumented_tree "$root" "$build_dir"
cmake --build "$build_dir" -j "$jobs" --target fuzzers
if (( $# > 0 )); then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build_dir/fuzz/fuzzers.txt")
fi
artifacts=$build_dir/fuzz/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

grow() {
  local target=$1 seeds=$root/fuzz/corpus/$1 grown=$build_dir/fuzz/grow/$1 log=$build_dir/fuzz/grow/$1.log
  local max_len before
  max_len=$(sed -n -E 's#^// max_len: ([0-9]+)$#\1#p' "$root/fuzz/$target.cc" | head -1)
  [[ -n "$max_len" ]] || { echo "grow $target: its source names no max_len"; return 1; }
  rm -rf "$grown"
  mkdir -p "$grown" "$seeds"
  before=$(ls "$seeds" | wc -l)
  if ! "$build_dir/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
      -print_funcs=0 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/$target-" "$grown" "$seeds" \
      >"$log" 2>&1; then
    echo "grow $target: FAILED (see $log)"
    return 1
  fi
  "$build_dir/fuzz/$target" -merge=1 -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 "$seeds" "$grown" \
    >>"$log" 2>&1
  echo "grow $target: $before inputs, now $(ls "$seeds" | wc -l) ($(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1) executions)"
}

failed=0
for target in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= jobs )); do
    wait -n || failed=1
  done
  grow "$target" &
done
while (( $(jobs -rp | wc -l) > 0 )); do
  wait -n || failed=1
done
(( failed == 0 ))
