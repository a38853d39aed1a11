# Values fixed when the system is built, defined in this one place.

# Build information shared by the shell and the core. The tag is "v" and the
# application version of shell/brindlex.conf.json, so the two cannot differ.
# The commit and the time are stamped at every build
# (core/versioninfo/build_stamp.cmake), so they describe the build itself; give
# them a value only to pin a reproducible build.
file(READ ${PROJECT_SOURCE_DIR}/shell/brindlex.conf.json _shell_conf)
string(JSON _shell_version GET "${_shell_conf}" version)
# Build directories from before still hold a tag of their own in the cache.
unset(BRINDLEX_BUILD_TAG CACHE)
set(BRINDLEX_BUILD_TAG "v${_shell_version}")
unset(_shell_version)
# Build directories configured when these two were fixed at the first
# configure still hold that frozen value, under the old description.
foreach(_field COMMIT TIME)
  get_property(_help CACHE BRINDLEX_BUILD_${_field} PROPERTY HELPSTRING)
  if(_help MATCHES " of this build$")
    unset(BRINDLEX_BUILD_${_field} CACHE)
  endif()
endforeach()
unset(_field)
unset(_help)
set(BRINDLEX_BUILD_COMMIT "" CACHE STRING
    "Short commit (9 hex digits) to stamp; empty: the checkout's HEAD at each build")
set(BRINDLEX_BUILD_TIME "" CACHE STRING
    "Build time (YYYY-MM-DD hh:mm:ss) to stamp; empty: the time of each build, UTC")
# The source state an application bundle's build record names: self-update
# takes only "clean" builds outside its test fixtures. Empty: "clean" when the
# checkout has no change to a tracked file at the build, else "development".
set(BRINDLEX_BUILD_SOURCE_STATE "" CACHE STRING
    "Source state (clean or development) to record; empty: from the checkout at each build")
if(NOT BRINDLEX_BUILD_SOURCE_STATE MATCHES "^(|clean|development)$")
  message(FATAL_ERROR "BRINDLEX_BUILD_SOURCE_STATE \"${BRINDLEX_BUILD_SOURCE_STATE}\" is neither clean nor development")
endif()

# The application's bundle identifier, shared by the shell and the core: the
# shell's configuration (shell/brindlex.conf.json, "identifier") must name the
# same one, and the core forms the key-chain service of the refresh credential
# from it. Code reads it from the generated header
# build_settings/bundle_identifier.h.
set(BRINDLEX_BUNDLE_IDENTIFIER "com.brindlex.desktopapp" CACHE STRING "Bundle identifier of the application")
if(NOT BRINDLEX_BUNDLE_IDENTIFIER MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR "BRINDLEX_BUNDLE_IDENTIFIER \"${BRINDLEX_BUNDLE_IDENTIFIER}\" is not a reverse-DNS identifier")
endif()
file(READ ${PROJECT_SOURCE_DIR}/shell/brindlex.conf.json _shell_conf)
string(JSON _shell_identifier GET "${_shell_conf}" identifier)
if(NOT _shell_identifier STREQUAL BRINDLEX_BUNDLE_IDENTIFIER)
  message(FATAL_ERROR "shell/brindlex.conf.json names the identifier \"${_shell_identifier}\" but "
                      "BRINDLEX_BUNDLE_IDENTIFIER is \"${BRINDLEX_BUNDLE_IDENTIFIER}\"")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/shell/brindlex.conf.json)
configure_file(${CMAKE_CURRENT_LIST_DIR}/bundle_identifier.h.in
  ${PROJECT_BINARY_DIR}/generated/build_settings/bundle_identifier.h @ONLY)
unset(_shell_conf)
unset(_shell_identifier)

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

# The two regional download origins of self-update (https, one host each, no
# port). Each host lies under the production domain of its region; the update
# feed is published under the same path on both.
set(BRINDLEX_CN_DOWNLOAD_HOST "download.brindlex.cn" CACHE STRING "China-region download host of self-update")
set(BRINDLEX_GLOBAL_DOWNLOAD_HOST "download.brindlex.com" CACHE STRING "Second download host of self-update")
foreach(_region CN GLOBAL)
  string(REPLACE "." "\\." _domain_pattern "${BRINDLEX_${_region}_PROD_DOMAIN}")
  if(NOT BRINDLEX_${_region}_DOWNLOAD_HOST MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?\\.${_domain_pattern}$")
    message(FATAL_ERROR "BRINDLEX_${_region}_DOWNLOAD_HOST \"${BRINDLEX_${_region}_DOWNLOAD_HOST}\" "
                        "is not a lower-case host under ${BRINDLEX_${_region}_PROD_DOMAIN}")
  endif()
endforeach()
unset(_region)
unset(_domain_pattern)

# The system tools self-update and the service bootstrap run on a bundle, the
# network-services store the P2P snapshot readers ask, and the route tool
# the TURN latency network watch reads the default route with. On this
# platform each is a stand-in of ours built with the application (libexec/);
# a test may point its own table at misbehaving fakes.
foreach(_tool SW_VERS PLUTIL CODESIGN SPCTL OPEN LSREGISTER SCUTIL ROUTE)
  string(TOLOWER ${_tool} _name)
  set(BRINDLEX_TOOL_${_tool} "${PROJECT_BINARY_DIR}/libexec/${_name}" CACHE FILEPATH "Path of the ${_name} tool")
endforeach()
unset(_tool)
unset(_name)
# The trust of the codesign and spctl stand-ins: a folder holding
# "anchors.pem" (the trusted signing roots) and optionally "denied-serials".
# There is no built-in signer. Test builds also let the environment variable
# named by BRINDLEX_CODESIGN_TRUST_VARIABLE point at a folder of test roots
# made at run time; a release build sets the variable name empty.
set(BRINDLEX_CODESIGN_TRUST_FOLDER "/etc/brindlex-desktop/code-signing" CACHE PATH
    "Folder of the trusted code-signing roots")
if(BRINDLEX_BUILD_TESTS)
  set(_trust_variable "BRINDLEX_TEST_CODESIGN_TRUST")
else()
  set(_trust_variable "")
endif()
set(BRINDLEX_CODESIGN_TRUST_VARIABLE "${_trust_variable}" CACHE STRING
    "Environment variable naming another trust folder (test builds only; empty turns it off)")
unset(_trust_variable)
if(NOT BRINDLEX_CODESIGN_TRUST_VARIABLE MATCHES "^[A-Z0-9_]*$")
  message(FATAL_ERROR "BRINDLEX_CODESIGN_TRUST_VARIABLE \"${BRINDLEX_CODESIGN_TRUST_VARIABLE}\" is no variable name")
endif()
# The HTTPS trust of test builds: libcurl reads no environment variable for
# its roots, so a test that starts the application (which then serves its
# update feed over loopback HTTPS) names a file of test roots in this variable.
# A release build sets the name empty and trusts the system's store alone.
if(BRINDLEX_BUILD_TESTS)
  set(_tls_variable "BRINDLEX_TEST_TLS_TRUST")
else()
  set(_tls_variable "")
endif()
set(BRINDLEX_TEST_TLS_TRUST_VARIABLE "${_tls_variable}" CACHE STRING
    "Environment variable naming a file of HTTPS roots (test builds only; empty turns it off)")
unset(_tls_variable)
if(NOT BRINDLEX_TEST_TLS_TRUST_VARIABLE MATCHES "^[A-Z0-9_]*$")
  message(FATAL_ERROR "BRINDLEX_TEST_TLS_TRUST_VARIABLE \"${BRINDLEX_TEST_TLS_TRUST_VARIABLE}\" is no variable name")
endif()
# The folder under which the fixture root of unsigned test bundles must lie.
set(BRINDLEX_FIXTURE_ACCEPTANCE_ROOT "/tmp/brindlex-acceptance/" CACHE STRING
    "Folder of fixture roots for unsigned test bundles")

if(CMAKE_CXX_COMPILER_LAUNCHER STREQUAL "" OR NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  endif()
endif()
