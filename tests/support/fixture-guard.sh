#!/usr/bin/env bash
# The guard of a test script's servers: reads process identifiers, one a line,
# from its standard input, a pipe that only the script holds open. When the
# pipe closes, however the script ended (SIGKILL included), it sends SIGTERM
# to each of those processes and their groups, and to every process whose
# environment holds one of the --env entries (servers that left the script's
# session or process group), then SIGKILL to what is left after the grace
# period, and removes the folders named as its other arguments. Started in
# the background of a process substitution, it leaves the script's process
# tree (ctest kills every descendant of a test that overran its time), and
# with setsid its process group (a signal to the group spares it):
#
#   exec {guard}> >(setsid bash fixture-guard.sh [--grace-ms N] [--env NAME=VALUE]... FOLDER... <&0 >/dev/null 2>&1 &)
#   server {guard}>&- & echo $! >&"$guard"
trap "" INT TERM HUP
grace_ms=400
entries=()
while (($# > 0)); do
  case "$1" in
    --grace-ms) grace_ms=$2; shift 2 ;;
    --env) entries+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
pids=()
while read -r pid; do pids+=("$pid"); done

targets() {
  printf '%s\n' "${pids[@]}"
  local entry file
  for entry in "${entries[@]}"; do
    for file in $(grep -lzxF -- "$entry" /proc/[0-9]*/environ 2>/dev/null); do
      file=${file#/proc/}
      [[ "${file%/environ}" != "$$" ]] && echo "${file%/environ}"
    done
  done
}
# Gone once it has exited, even before whoever inherited it has reaped it.
alive() {
  local state
  state=$(cut -d" " -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z && "$state" != X ]]
}
signal() {
  local pid
  for pid in $(targets); do
    kill "-$1" -- "-$pid" 2>/dev/null
    kill "-$1" "$pid" 2>/dev/null
  done
}
signal TERM
for ((waited = 0; waited < grace_ms; waited += 10)); do
  left=0
  for pid in $(targets); do alive "$pid" && left=1 && break; done
  ((left)) || break
  sleep 0.01
done
signal KILL
if (($# > 0)); then rm -rf -- "$@"; fi
