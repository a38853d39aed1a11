#!/usr/bin/env bash
# Minimizes the committed fuzz corpora: for each named target (all without
# names) keeps the inputs of fuzz/corpus/<target>/ whose file name is not a
# SHA-1 (the hand-written seeds and the regression seeds of past findings),
# then adds from the others only those that reach coverage the kept ones do
# not (libFuzzer's -merge=1, at the max_len the target's source names); the
# rest are removed. Coverage stays what the corpus reached; CI's short runs
# load fewer inputs. Uses the targets scripts/fuzz.sh or scripts/fuzz-grow.sh
# built (BUILD_DIR, build-sanitize by default). Prints the size before and
# after.
#
#   scripts/fuzz-minimize.sh [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build-sanitize}
if (( $# > 0 )); then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build_dir/fuzz/fuzzers.txt")
fi
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

for target in "${targets[@]}"; do
  corpus=$root/fuzz/corpus/$target
  work=$build_dir/fuzz/minimize/$target
  log=$build_dir/fuzz/minimize/$target.log
  max_len=$(sed -n -E 's#^// max_len: ([0-9]+)$#\1#p' "$root/fuzz/$target.cc" | head -1)
  [[ -n "$max_len" ]] || { echo "minimize $target: its source names no max_len" >&2; exit 1; }
  rm -rf "$work"
  mkdir -p "$work/kept" "$work/hashed"
  before=$(ls "$corpus" | wc -l)
  for f in "$corpus"/*; do
    if [[ "$(basename "$f")" =~ ^[0-9a-f]{40}$ ]]; then
      cp "$f" "$work/hashed/"
    else
      cp "$f" "$work/kept/"
    fi
  done
  if ! "$build_dir/fuzz/$target" -merge=1 -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      "$work/kept" "$work/hashed" >"$log" 2>&1; then
    echo "minimize $target: FAILED (see $log); the corpus is unchanged" >&2
    exit 1
  fi
  find "$corpus" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
  for f in "$work/kept"/*; do
    [[ -e "$corpus/$(basename "$f")" ]] || cp "$f" "$corpus/"
  done
  echo "minimize $target: $before inputs, now $(ls "$corpus" | wc -l)"
done
