# Sourced by scripts/sanitized-tests.sh and scripts/fuzz.sh: configures the
# one clang 16 build folder that serves both the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and the libFuzzer targets.
# Every object is compiled once with -fsanitize=address,undefined and the
# fuzzer's coverage (fuzzer-no-link), at -O1 with line tables only; the test
# executables and the fuzz targets link the same module libraries.
# No precompiled headers: a precompiled header holds its own absolute path,
# so ccache, which hashes it into every object that uses it, would reuse none
# of those objects in a clone in another folder (CI).
#
#   configure_instrumented_tree <source root> <build dir>
configure_instrumented_tree() {
  local root=$1 build_dir=$2
  # A folder configured before with another compiler keeps it in its cache.
  if [[ -f "$build_dir/CMakeCache.txt" ]] &&
     ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$build_dir/CMakeCache.txt"; then
    rm -rf "$build_dir/CMakeCache.txt" "$build_dir/CMakeFiles"
  fi
  export CCACHE_BASEDIR=$root
  export CCACHE_NOHASHDIR=1
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
    -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DBRINDLEX_FUZZ=ON -DBRINDLEX_SANITIZE= -DBRINDLEX_PRECOMPILE_TEST_HEADERS=OFF \
    -DBRINDLEX_BUILD_TESTS=ON -DBRINDLEX_BUILD_BENCH=OFF >/dev/null
}
