#!/usr/bin/env bash
# What a test run leaves behind.
#
#   scripts/test-leftovers.sh clean
#       stops the processes of earlier runs whose runner has ended, and
#       removes the namespaces (bx<pid>-*) and scratch folders
#       (/tmp/bx-<pid>-*) of test processes that have ended; runs of other
#       checkouts that are still going are left alone
#   scripts/test-leftovers.sh check RUN
#       after the run RUN: fails, naming them, if a process started by the
#       run is still there after two seconds, or a namespace or scratch folder
#       of an ended test process remains
#
# A run marks what it starts with BRINDLEX_TEST_RUN=<the runner's pid> in the
# environment (scripts/run-tests.sh); the fixtures' guards stop the servers of
# a test process however it ends, so a leftover is a fault of the suite.
set -uo pipefail
mode=${1:?clean or check}

# Gone once it has exited, even before whoever inherited it has reaped it.
alive() {
  local state
  state=$(cut -d" " -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z && "$state" != X ]]
}

# The processes (pid and run) that carry a run's mark, but this script's own.
marked() {
  local file run pid
  for file in $(grep -lz '^BRINDLEX_TEST_RUN=' /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [[ "$pid" == "$$" || "$pid" == "$BASHPID" ]] && continue
    alive "$pid" || continue
    run=$(tr '\0' '\n' 2>/dev/null <"$file" | sed -n 's/^BRINDLEX_TEST_RUN=//p' | head -n 1)
    [[ -n "$run" ]] && echo "$pid $run"
  done
}

# Namespaces and scratch folders whose test process has ended.
stale_namespaces() {
  local name pid
  for name in $(ls /run/netns 2>/dev/null); do
    [[ "$name" =~ ^bx([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    alive "$pid" || echo "$name"
  done
}
stale_folders() {
  local dir pid
  for dir in /tmp/bx-[0-9]*-*; do
    [[ -d "$dir" && "$dir" =~ ^/tmp/bx-([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    alive "$pid" || echo "$dir"
  done
}

describe() {
  local pid=$1
  echo "  process $pid: $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | cut -c1-200)"
}

case "$mode" in
  clean)
    pids=()
    while read -r pid run; do
      [[ -n "$pid" ]] || continue
      alive "$run" && continue
      echo "test-leftovers: stopping a process of the ended run $run:" >&2
      describe "$pid" >&2
      pids+=("$pid")
    done < <(marked)
    if ((${#pids[@]} > 0)); then
      kill -TERM "${pids[@]}" 2>/dev/null
      for _ in $(seq 1 40); do
        left=0
        for pid in "${pids[@]}"; do alive "$pid" && left=1; done
        ((left)) || break
        sleep 0.05
      done
      kill -KILL "${pids[@]}" 2>/dev/null
    fi
    for name in $(stale_namespaces); do
      echo "test-leftovers: deleting namespace $name" >&2
      ip netns del "$name" 2>/dev/null
    done
    for dir in $(stale_folders); do
      rm -rf -- "$dir"
    done
    exit 0
    ;;
  check)
    run=${2:?the run identifier}
    found=()
    # The guards act within a second of a test's end.
    for _ in $(seq 1 20); do
      found=()
      while read -r pid owner; do
        [[ -n "$pid" && "$owner" == "$run" ]] && found+=("$pid")
      done < <(marked)
      namespaces=$(stale_namespaces)
      folders=$(stale_folders)
      [[ ${#found[@]} -eq 0 && -z "$namespaces" && -z "$folders" ]] && break
      sleep 0.1
    done
    if [[ ${#found[@]} -eq 0 && -z "$namespaces" && -z "$folders" ]]; then
      echo "test-leftovers: the run left no process, namespace or scratch folder behind"
      exit 0
    fi
    echo "test-leftovers: the run left these behind:" >&2
    for pid in "${found[@]}"; do describe "$pid" >&2; done
    for name in $namespaces; do echo "  namespace $name" >&2; done
    for dir in $folders; do echo "  folder $dir" >&2; done
    exit 1
    ;;
  *)
    echo "test-leftovers: unknown mode \"$mode\" (clean or check)" >&2
    exit 2
    ;;
esac
