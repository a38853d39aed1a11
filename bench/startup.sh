#!/usr/bin/env bash
# Start-up time of the desktop application: from the exec of the executable
# to the first script of the stand-in page, in a private Xvfb session. Prints
# each run and the median.
#
#   bench/startup.sh [build dir]      (BRINDLEX_STARTUP_RUNS=N, default 7)
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BRINDLEX_STARTUP_RUNS:-7}
probe="$build_dir/tests/shell/shell_startup_probe"

# Every build stamps the core anew: build the application with the probe so
# both keep matching the core they load.
cmake --build "$build_dir" --target shell_startup_probe brindlex-client >/dev/null

# Runs inside the session: one line "<exec time> <first-script time>" per
# run, both wall-clock milliseconds.
measure() {
  local probe=$1 runs=$2 config
  config="$HOME/startup-bench/desktop.toml"
  mkdir -p "$(dirname "$config")"
  printf '[cloud]\nbase_url = "https://cloud.example.test"\n' >"$config"
  for ((i = 0; i < runs; i++)); do
    # The time is taken in the shell that then becomes the probe.
    bash -c 'printf "%s " "$EPOCHREALTIME"; exec "$0" --config "$1"' "$probe" "$config" 2>/dev/null |
      sed -n 's/^\([0-9.]*\) *first_script_epoch_ms=\([0-9.]*\)$/\1 \2/p'
  done
}
export -f measure

results=$("$root/tests/xvfb-session.sh" bash -c 'measure "$@"' _ "$probe" "$runs")
if [[ -z "$results" ]]; then
  echo "startup: no run reached the page's first script" >&2
  exit 1
fi
times=$(awk '{ printf "%.1f\n", $2 - $1 * 1000 }' <<<"$results")
awk '{ printf "startup run %d: %s ms from exec to the first page script\n", NR, $1 }' <<<"$times"
sort -n <<<"$times" | awk '
  { t[NR] = $1 }
  END {
    median = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "startup: median %.1f ms, best %.1f ms over %d runs (exec to the first page script)\n", median, t[1], NR
  }'
