#!/usr/bin/env bash
# Runs a command in a private desktop session: Xvfb on a free display, the
# openbox window manager and a D-Bus session bus, with GDK_BACKEND=x11,
# NO_AT_BRIDGE=1 and a temporary HOME and XDG directories. Everything it
# started is stopped when the command ends; the command's exit status is the
# script's.
#
#   tests/xvfb-session.sh [--screen WxHxD] command [args...]
set -uo pipefail

screen=1280x800x24
if [[ "${1:-}" == "--screen" ]]; then
  screen=$2
  shift 2
fi
if [[ $# -eq 0 ]]; then
  echo "usage: $0 [--screen WxHxD] command [args...]" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/bx-$$-session-XXXXXX")
pids=()

# The servers below are watched by a guard (tests/support/fixture-guard.sh)
# that stops them and removes the folder however this script ends, ctest's
# SIGKILL included; they are started without the guard's pipe. The trap below
# does the same on an ordinary exit.
exec {guard}> >(setsid bash "$(dirname "${BASH_SOURCE[0]}")/support/fixture-guard.sh" "$tmp" <&0 >/dev/null 2>&1 &)
watch() {
  pids+=("$1")
  echo "$1" >&"$guard"
}

cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]}
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    # Give each a moment, then insist.
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "xvfb-session: $*" >&2
  exit 1
}

# Xvfb picks a free display itself and writes its number to the given fd.
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" {guard}>&- &
watch $!
for _ in $(seq 1 500); do
  [[ -s "$tmp/display" ]] && break
  kill -0 "${pids[0]}" 2>/dev/null || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
  sleep 0.02
done
[[ -s "$tmp/display" ]] || fail "Xvfb did not report a display"
export DISPLAY=":$(tr -d '[:space:]' <"$tmp/display")"

export HOME="$tmp/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
export BRINDLEX_XVFB_SESSION=1
unset WAYLAND_DISPLAY

bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 {guard}>&-) || fail "dbus-daemon did not start"
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
watch "$(sed -n 2p <<<"$bus_info")"
export DBUS_SESSION_BUS_ADDRESS

openbox --sm-disable >"$tmp/openbox.log" 2>&1 {guard}>&- &
watch $!
for _ in $(seq 1 250); do
  wmctrl -m >/dev/null 2>&1 && break
  sleep 0.02
done
wmctrl -m >/dev/null 2>&1 || fail "openbox did not start: $(cat "$tmp/openbox.log")"

"$@" {guard}>&-
status=$?
exit $status
