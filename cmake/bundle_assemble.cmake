# Assembles an application bundle (cmake/BrindlexBundle.cmake describes the
# layout). The new bundle is made beside BUNDLE and takes its place at the end,
# so a failed step leaves no half-made bundle at BUNDLE.
#
#   cmake -DBUNDLE=<.../Brindlex Desktop.app> -DEXECUTABLE=<file> -DRECORD=<build_stamp.json>
#         -DHELPERS=<tool|tool|...> -DICON_DIR=<folder of icon.icns and icon.png> -DTHEME=<hicolor folder>
#         -DVERSION=<x.y.z> -DIDENTIFIER=<id> -DPRODUCT=<name> -DARCH=<x86_64 or arm64>
#         -DREADELF=<readelf> [-DSTRIP=<strip>]
#         [-DSIGN_TOOL=<sign-bundle> -DSIGN_KEY=<pem> -DSIGN_CERTIFICATE=<pem> -DSIGN_CHAIN=<pem> -DSIGN_TEAM=<team>]
#         -P bundle_assemble.cmake

foreach(_required BUNDLE EXECUTABLE RECORD HELPERS ICON_DIR THEME VERSION IDENTIFIER PRODUCT ARCH READELF)
  if("${${_required}}" STREQUAL "")
    message(FATAL_ERROR "bundle_assemble: ${_required} is not given")
  endif()
endforeach()

set(_work "${BUNDLE}.new")
file(REMOVE_RECURSE "${_work}")
set(_contents "${_work}/Contents")
file(MAKE_DIRECTORY "${_contents}/MacOS" "${_contents}/Helpers" "${_contents}/Resources")

set(_exe_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The executable without its debug information (the symbol table stays).
set(_exe "${_contents}/MacOS/brindlex-client")
file(COPY_FILE "${EXECUTABLE}" "${_exe}")
if(NOT "${STRIP}" STREQUAL "")
  execute_process(COMMAND "${STRIP}" --strip-debug "${_exe}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "bundle_assemble: ${STRIP} failed on ${_exe}")
  endif()
endif()
file(CHMOD "${_exe}" PERMISSIONS ${_exe_mode})

string(REPLACE "|" ";" _helpers "${HELPERS}")
foreach(_tool IN LISTS _helpers)
  get_filename_component(_name "${_tool}" NAME)
  file(COPY_FILE "${_tool}" "${_contents}/Helpers/${_name}")
  if(NOT "${STRIP}" STREQUAL "")
    execute_process(COMMAND "${STRIP}" --strip-debug "${_contents}/Helpers/${_name}")
  endif()
  file(CHMOD "${_contents}/Helpers/${_name}" PERMISSIONS ${_exe_mode})
endforeach()

foreach(_icon icon.icns icon.png)
  file(COPY_FILE "${ICON_DIR}/${_icon}" "${_contents}/Resources/${_icon}")
endforeach()
file(GLOB _sizes RELATIVE "${THEME}" "${THEME}/*x*")
foreach(_size IN LISTS _sizes)
  set(_from "${THEME}/${_size}/apps/${IDENTIFIER}.png")
  if(EXISTS "${_from}")
    set(_to "${_contents}/Resources/icons/hicolor/${_size}/apps")
    file(MAKE_DIRECTORY "${_to}")
    file(COPY_FILE "${_from}" "${_to}/${IDENTIFIER}.png")
  endif()
endforeach()

# The build record: the stamp's values, the architecture and the digest of
# the executable as it lies in the bundle.
file(READ "${RECORD}" _stamp)
foreach(_key tag commit build_time source_commit source_state)
  string(JSON _${_key} GET "${_stamp}" ${_key})
endforeach()
if(NOT _tag STREQUAL "v${VERSION}")
  message(FATAL_ERROR "bundle_assemble: the stamp's tag ${_tag} is not v${VERSION}")
endif()
file(SHA256 "${_exe}" _digest)
set(_record "{}")
foreach(_pair "tag|${_tag}" "commit|${_commit}" "build_time|${_build_time}" "source_commit|${_source_commit}"
              "arch|${ARCH}" "source_state|${_source_state}" "executable_sha256|${_digest}")
  string(FIND "${_pair}" "|" _bar)
  string(SUBSTRING "${_pair}" 0 ${_bar} _key)
  math(EXPR _bar "${_bar} + 1")
  string(SUBSTRING "${_pair}" ${_bar} -1 _value)
  string(REPLACE "\\" "\\\\" _value "${_value}")
  string(REPLACE "\"" "\\\"" _value "${_value}")
  string(JSON _record SET "${_record}" ${_key} "\"${_value}\"")
endforeach()
file(WRITE "${_contents}/Resources/client-build.json" "${_record}\n")

# The oldest C library the executable runs on: the highest GLIBC_x.y among
# the symbol versions it needs.
execute_process(COMMAND "${READELF}" --version-info --wide "${_exe}"
                OUTPUT_VARIABLE _versions RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "bundle_assemble: ${READELF} failed on ${_exe}")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" _needed "${_versions}")
set(_minimum "")
foreach(_v IN LISTS _needed)
  string(SUBSTRING "${_v}" 6 -1 _v)
  if(_minimum STREQUAL "" OR _v VERSION_GREATER _minimum)
    set(_minimum "${_v}")
  endif()
endforeach()
if(_minimum STREQUAL "")
  message(FATAL_ERROR "bundle_assemble: ${_exe} needs no GLIBC version")
endif()

function(_xml_text out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
set(_plist "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
string(APPEND _plist "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n")
string(APPEND _plist "<plist version=\"1.0\">\n<dict>\n")
foreach(_pair "CFBundleName|${PRODUCT}" "CFBundleDisplayName|${PRODUCT}" "CFBundleIdentifier|${IDENTIFIER}"
              "CFBundleExecutable|brindlex-client" "CFBundlePackageType|APPL" "CFBundleIconFile|icon.icns"
              "CFBundleShortVersionString|${VERSION}" "CFBundleVersion|${VERSION}"
              "LSMinimumSystemVersion|${_minimum}" "BrindlexTag|${_tag}" "BrindlexCommit|${_commit}"
              "BrindlexBuildTime|${_build_time}" "BrindlexArch|${ARCH}")
  string(FIND "${_pair}" "|" _bar)
  string(SUBSTRING "${_pair}" 0 ${_bar} _key)
  math(EXPR _bar "${_bar} + 1")
  string(SUBSTRING "${_pair}" ${_bar} -1 _value)
  _xml_text(_value "${_value}")
  string(APPEND _plist "  <key>${_key}</key>\n  <string>${_value}</string>\n")
endforeach()
string(APPEND _plist "</dict>\n</plist>\n")
file(WRITE "${_contents}/Info.plist" "${_plist}")

# Folders 0755 and files 0644 but the executables: no group or other write,
# whatever the umask.
file(GLOB_RECURSE _entries LIST_DIRECTORIES true "${_work}/*")
foreach(_entry IN LISTS _entries "${_work}")
  if(IS_DIRECTORY "${_entry}")
    file(CHMOD "${_entry}" PERMISSIONS ${_exe_mode})
  elseif(NOT _entry MATCHES "/Contents/(MacOS|Helpers)/[^/]+$")
    file(CHMOD "${_entry}" PERMISSIONS ${_file_mode})
  endif()
endforeach()

if(NOT "${SIGN_KEY}" STREQUAL "")
  execute_process(COMMAND "${SIGN_TOOL}" --identifier "${IDENTIFIER}" --team "${SIGN_TEAM}" --key "${SIGN_KEY}"
                          --cert "${SIGN_CERTIFICATE}" --chain "${SIGN_CHAIN}" "${_work}"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "bundle_assemble: signing ${_work} failed")
  endif()
endif()

file(REMOVE_RECURSE "${BUNDLE}")
file(RENAME "${_work}" "${BUNDLE}")
