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

# The two production cloud domains and the application host of each. The
# application host must be one label directly under its domain, in lower case:
# the origin trust test relies on both.
set(BRINDLEX_CN_PROD_DOMAIN "brindlex.cn" CACHE STRING "China-region production domain")
set(BRINDLEX_CN_APP_HOST "app.brindlex.cn" CACHE STRING "Application host of the China-region production domain")
set(BRINDLEX_GLOBAL_PROD_DOMAIN "brindlex.com" CACHE STRING "Second production domain")
set(BRINDLEX_GLOBAL_APP_HOST "app.brindlex.com" CACHE STRING "Application host of the second production domain")
set(_brindlex_label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
foreach(_region CN GLOBAL)
  set(_domain "${BRINDLEX_${_region}_PROD_DOMAIN}")
  set(_host "${BRINDLEX_${_region}_APP_HOST}")
  if(NOT _domain MATCHES "^${_brindlex_label}(\\.${_brindlex_label})+$")
    message(FATAL_ERROR "BRINDLEX_${_region}_PROD_DOMAIN \"${_domain}\" is not a lower-case domain name")
  endif()
  string(REPLACE "." "\\." _domain_pattern "${_domain}")
  if(NOT _host MATCHES "^${_brindlex_label}\\.${_domain_pattern}$")
    message(FATAL_ERROR "BRINDLEX_${_region}_APP_HOST \"${_host}\" is not one lower-case label under ${_domain}")
  endif()
endforeach()
if(BRINDLEX_CN_PROD_DOMAIN STREQUAL BRINDLEX_GLOBAL_PROD_DOMAIN)
  message(FATAL_ERROR "the two production domains must differ")
endif()
unset(_brindlex_label)
unset(_region)
unset(_domain)
unset(_host)
unset(_domain_pattern)

if(CMAKE_CXX_COMPILER_LAUNCHER STREQUAL "" OR NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  endif()
endif()
