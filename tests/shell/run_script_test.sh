#!/usr/bin/env bash
# scripts/run.sh without a display: it says where the application runs, saves
# a screenshot, and a SIGINT ends the application before its Xvfb.
#
#   run_script_test.sh <source-dir> <build-dir>
set -uo pipefail
src=$1
build=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/bx-$$-run-script-XXXXXX")
pid=""
# However this script ends, a guard stops run.sh and everything that
# inherited its HOME (the application and Xvfb leave its session), giving
# run.sh the time it takes to stop them in order.
exec {guard}> >(setsid bash "$src/tests/support/fixture-guard.sh" --grace-ms 6000 --env "HOME=$tmp/home" "$tmp" \
  <&0 >/dev/null 2>&1 &)
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    # TERM lets run.sh stop its Xvfb on the way out.
    kill -TERM -- "-$pid" 2>/dev/null
    sleep 2
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home"
fail() {
  echo "FAIL: $*" >&2
  echo "--- run.sh standard error:" >&2
  cat "$tmp/err" >&2
  exit 1
}

# A background job of a script starts with SIGINT ignored, and bash cannot
# trap a signal ignored on entry: run.sh gets SIGINT back at its default, as
# it has when started at a terminal.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" BRINDLEX_RUN_SCREENSHOT_DELAY=3 \
  setsid env --default-signal=INT bash "$src/scripts/run.sh" "$build" 2>"$tmp/err" >/dev/null {guard}>&- &
pid=$!
echo "$pid" >&"$guard"
for _ in $(seq 1 600); do
  grep -q "run: screenshot saved to\|could not be taken" "$tmp/err" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$pid" 2>/dev/null; then fail "run.sh ended before the screenshot"; fi
display=$(sed -n 's/.*under Xvfb on display \(:[0-9]*\), where nobody can see it$/\1/p' "$tmp/err")
[[ -n "$display" ]] || fail "standard error does not name the display"
shot=$(sed -n 's/^run: screenshot saved to \(.*\)$/\1/p' "$tmp/err")
[[ -n "$shot" && -s "$shot" ]] || fail "no screenshot file named"
[[ "$(head -c 4 "$shot" | od -An -c | tr -d ' ')" == "211PNG" ]] || fail "$shot is not a PNG"

# Ctrl-C: SIGINT to the terminal's foreground process group, which run.sh
# leads here.
kill -INT -- "-$pid"
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then fail "run.sh did not end after SIGINT"; fi
wait "$pid"
status=$?
[[ $status -eq 0 ]] || fail "run.sh ended with $status after SIGINT"
# run.sh's own Xvfb, told apart by the HOME it inherited: other tests may
# start an Xvfb of their own on the display number it freed.
for xvfb in $(pgrep -x Xvfb); do
  if tr '\0' '\n' <"/proc/$xvfb/environ" 2>/dev/null | grep -qx "HOME=$tmp/home"; then
    fail "Xvfb on $display (process $xvfb) is still there"
  fi
done
echo "run.sh without a display: display $display, screenshot $shot, ended in order"
