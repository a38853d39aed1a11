#!/usr/bin/env bash
# Runs every test of a build folder with ctest, then checks that the run left
# no process, namespace or scratch folder behind (scripts/test-leftovers.sh);
# what an earlier run left is cleared first.
#
#   scripts/run-tests.sh <build dir> <jobs> [ctest arguments...]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build dir}
jobs=${2:?jobs}
shift 2
bash "$root/scripts/test-leftovers.sh" clean
# Every process the tests start inherits the mark.
(cd "$build" && BRINDLEX_TEST_RUN=$$ ctest --output-on-failure -j "$jobs" --timeout 300 "$@")
status=$?
bash "$root/scripts/test-leftovers.sh" check $$ || status=1
exit $status
