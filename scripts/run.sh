#!/usr/bin/env bash
# Starts the built application. Without a display it runs on a private Xvfb
# screen that nobody can see: standard error says so and names the display,
# and a screenshot of the screen is saved a few seconds after the start.
# Ctrl-C (or SIGTERM to this script) ends the application first, then Xvfb.
#
#   scripts/run.sh [build-dir] [application arguments...]
#   BRINDLEX_RUN_SCREENSHOT_DELAY  seconds before the screenshot (default 5)
set -euo pipefail
build_dir=${1:-build}
shift || true
app="$build_dir/shell/brindlex-client"
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$app" "$@"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-run.XXXXXX")
screenshot="$(cd "$build_dir" && pwd)/run-screenshot.png"
rm -f "$screenshot"
xvfb_pid=""
app_pid=""
shot_pid=""

stop() {
  if [[ -n "$shot_pid" ]]; then kill "$shot_pid" 2>/dev/null || true; fi
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap stop EXIT
# The application ends first, in its own way; Xvfb goes after it.
forward() {
  if [[ -n "$app_pid" ]]; then kill "-$1" "$app_pid" 2>/dev/null || true; fi
}
trap 'forward INT' INT
trap 'forward TERM' TERM

# Xvfb in a session of its own, so a Ctrl-C at the terminal does not take the
# screen away from under the application.
setsid Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 500); do
  [[ -s "$tmp/display" ]] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "run: Xvfb did not start: $(cat "$tmp/xvfb.log")" >&2
    exit 1
  fi
  sleep 0.02
done
if [[ ! -s "$tmp/display" ]]; then
  echo "run: Xvfb did not report a display" >&2
  exit 1
fi
display=":$(tr -d '[:space:]' <"$tmp/display")"
delay=${BRINDLEX_RUN_SCREENSHOT_DELAY:-5}
echo "run: no display here; the application runs under Xvfb on display $display, where nobody can see it" >&2
echo "run: a screenshot of that screen will be saved to $screenshot in ${delay} s; Ctrl-C ends the application" >&2

# The application runs in a session of its own too: a Ctrl-C at the terminal
# reaches this script alone, which forwards it to the application, so the
# web view's helper processes are not killed under an ordered shutdown.
DISPLAY=$display setsid "$app" "$@" &
app_pid=$!
(
  sleep "$delay"
  if DISPLAY=$display import -window root "$screenshot" 2>/dev/null; then
    echo "run: screenshot saved to $screenshot" >&2
  else
    echo "run: the screenshot could not be taken" >&2
  fi
) &
shot_pid=$!

# wait returns early when a trapped signal arrives; the application may still
# be ending, so wait again until it is gone, then take its own status.
while kill -0 "$app_pid" 2>/dev/null; do
  wait "$app_pid" || true
done
status=0
wait "$app_pid" || status=$?
exit "$status"
