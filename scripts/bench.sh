#!/usr/bin/env bash
# Runs every benchmark the build produced and any script under bench/, then
# prints the summary table the benchmarks gave rows for (lines starting with
# "bench-table|").
set -euo pipefail
build_dir=${1:-build}
status=0
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
while read -r name; do
  [[ -z "$name" ]] && continue
  echo "== $name"
  "$build_dir/bench/$name" --benchmark_counters_tabular=true | tee -a "$rows" || status=1
done < "$build_dir/bench/benchmarks.txt"
for script in bench/*.sh; do
  [[ -e "$script" ]] || continue
  echo "== $script"
  bash "$script" "$build_dir" || status=1
done
echo
echo "| measure | project | peer | cost ratio = numerator / denominator |"
echo "|---|---|---|---|"
sed -n 's/^bench-table|/|/p' "$rows"
exit $status
