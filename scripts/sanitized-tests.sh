#!/usr/bin/env bash
# Builds the unit tests with sanitizers in a build folder of their own and
# runs them; any sanitizer report fails its test. Only the test executables
# are built (no application, no benchmarks), with -O1 and line tables.
#
#   scripts/sanitized-tests.sh address [build dir] [jobs]
#       the unit tests of the core modules, platform layers, framework,
#       plugin and shell under AddressSanitizer + UndefinedBehaviorSanitizer,
#       leak detection on, built with clang 16 in the folder the fuzz targets
#       share (scripts/instrumented-tree.sh)
#   scripts/sanitized-tests.sh thread [build dir] [jobs]
#       the unit tests of the core modules, platform layers, framework,
#       plugin and shell, and the end-to-end executables of tests/peer and
#       tests/bridge, under ThreadSanitizer (g++ 12)
#
# SANITIZE_TESTS (executable names, space-separated) keeps to those unit
# test executables instead of all of them; SANITIZE_EXCLUDE (a regular
# expression, searched in each case's name) leaves out the cases it names.
#
# The other end-to-end tests under tests/ stay out: they need the whole
# application, and WebKitGTK and GLib are not instrumented; those of
# tests/peer and tests/bridge drive the core library alone through
# DesktopCall (the peers against libwebrtc under Node, in network
# namespaces), where races between its threads show. Each module's unit
# tests are found from the build (<module>_test), so new modules join by
# themselves. The suppression files in tests/sanitizers name outside
# libraries only.
set -euo pipefail
kind=${1:?address or thread}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${3:-$(nproc)}
suppressions=$root/tests/sanitizers
case "$kind" in
  address)
    build_dir=${2:-build-sanitize}
    folders='core|platform|framework|plugins|shell'
    ;;
  thread)
    build_dir=${2:-build-tsan}
    sanitize=thread
    folders='core|platform|framework|plugins|shell|tests/peer|tests/bridge'
    ;;
  *)
    echo "sanitized-tests: unknown kind \"$kind\" (address or thread)" >&2
    exit 2
    ;;
esac

if [[ "$kind" == address ]]; then
  source "$root/scripts/instrumented-tree.sh"
  configure_instrumented_tree "$root" "$build_dir"
else
  export CCACHE_BASEDIR=$root
  export CCACHE_NOHASHDIR=1
  # -O1 with line tables only: quicker to build than the release flags, and
  # enough for readable reports.
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_C_FLAGS_SANITIZE="-O1 -g1" -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" \
    -DBRINDLEX_SANITIZE=$sanitize -DBRINDLEX_BUILD_BENCH=OFF >/dev/null
fi
mapfile -t targets < <(ninja -C "$build_dir" -t targets all |
  sed -n -E "s#^($folders)/(.*/)?([a-z0-9_]+_test): C(XX)?_EXECUTABLE_LINKER.*#\\3#p" | sort -u)
if [[ -n "${SANITIZE_TESTS:-}" ]]; then
  read -r -d "" -a wanted <<<"$SANITIZE_TESTS" || true
  for name in "${wanted[@]}"; do
    if ! printf '%s\n' "${targets[@]}" | grep -qx "$name"; then
      echo "sanitized-tests: no unit test executable \"$name\"" >&2
      exit 2
    fi
  done
  targets=("${wanted[@]}")
fi
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
# The cases of exactly those executables, by their ctest numbers, less the
# cases SANITIZE_EXCLUDE matches. The exclusion is applied here: ctest
# numbers the cases that are left after its own -E, so the two together
# would pick the wrong cases.
numbers=$(cd "$build_dir" && ctest --show-only=json-v1 | SANITIZE_EXCLUDE="${SANITIZE_EXCLUDE:-}" python3 -c '
import json, os, re, sys
built = set(sys.argv[1:])
exclude = os.environ["SANITIZE_EXCLUDE"]
tests = json.load(sys.stdin)["tests"]
print(",".join(str(i + 1) for i, t in enumerate(tests)
               if t.get("command") and os.path.basename(t["command"][0]) in built
               and not (exclude and re.search(exclude, t["name"]))))
' "${targets[@]}")

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:detect_odr_violation=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$suppressions/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=suppressions=$suppressions/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0
cd "$build_dir"
ctest -j "$jobs" --timeout 600 --output-on-failure -I "0,0,0,$numbers"
