# Values fixed when the system is built, defined in this one place.

# Build information shared by the shell and the core.
set(BRINDLEX_BUILD_TAG "v0.1.0" CACHE STRING "Release tag of this build")
execute_process(
  COMMAND git rev-parse --short=9 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE _brindlex_commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
set(BRINDLEX_BUILD_COMMIT "${_brindlex_commit}" CACHE STRING "Short commit of this build")
string(TIMESTAMP _brindlex_build_time "%Y-%m-%d %H:%M:%S" UTC)
set(BRINDLEX_BUILD_TIME "${_brindlex_build_time}" CACHE STRING "Build time of this build")

if(CMAKE_CXX_COMPILER_LAUNCHER STREQUAL "" OR NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  endif()
endif()
