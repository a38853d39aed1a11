#!/usr/bin/env bash
# Runs every benchmark the build produced and any script under bench/.
set -euo pipefail
build_dir=${1:-build}
status=0
while read -r name; do
  [[ -z "$name" ]] && continue
  echo "== $name"
  "$build_dir/bench/$name" --benchmark_counters_tabular=true || status=1
done < "$build_dir/bench/benchmarks.txt"
for script in bench/*.sh; do
  [[ -e "$script" ]] || continue
  echo "== $script"
  bash "$script" "$build_dir" || status=1
done
exit $status
