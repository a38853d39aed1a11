# Fails unless the library defines exactly DesktopCall, DesktopEmergencyRecord
# and DesktopFree in its dynamic symbol table.
#   cmake -DLIBRARY=<libbrindlex_core.so> -DNM=<nm> -P check_exports.cmake
execute_process(
  COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE _symbols
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" _lines "${_symbols}")
set(_names "")
foreach(_line IN LISTS _lines)
  # "<address> <type> <name>"; the name is the last field.
  string(REGEX REPLACE "^.* " "" _name "${_line}")
  list(APPEND _names "${_name}")
endforeach()
list(SORT _names)
set(_want DesktopCall DesktopEmergencyRecord DesktopFree)
if(NOT _names STREQUAL _want)
  message(FATAL_ERROR "exported symbols are [${_names}], want [${_want}]")
endif()
