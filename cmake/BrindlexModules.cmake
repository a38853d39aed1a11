# One static library per module folder, one test executable per module.
#
#   brindlex_module(NAME base DEPS fmt::fmt)
#
# takes every *.cc of the calling folder (and of its internal/ folder) except
# *_test.cc into the library brindlex_<NAME>, and every *_test.cc into the test
# executable <NAME>_test, whose cases ctest runs one process each.
# Core modules (CORE) are also linked whole into libbrindlex_core.so; every
# module is offered to the benchmarks.
#
# With BRINDLEX_PRECOMPILE_TEST_HEADERS, each test executable compiles
# GoogleTest and the standard headers its cases use most once, as a
# precompiled header, instead of once per file: under the sanitizers they are
# about half of each test file's compile time.
option(BRINDLEX_PRECOMPILE_TEST_HEADERS "Precompile GoogleTest and common standard headers for each test executable" OFF)
#
# With BRINDLEX_BATCH_TESTS (on by default), the *_test.cc files of each test
# executable are compiled in batches of about BRINDLEX_TEST_BATCH_SIZE files,
# and the source files of each product library (brindlex_module and the
# shell) in batches of about BRINDLEX_LIBRARY_BATCH_SIZE, each batch one
# translation unit: the standard headers, the outside libraries' headers,
# GoogleTest and the module's headers are then parsed and instantiated once
# per batch, not once per file. A batch includes its files by their path
# under the source root, so a clone in another folder still hits the
# compiler cache (CMake's own UNITY_BUILD names them by absolute path). A
# file with definitions, options or include folders of its own, a
# generated file, and a file that includes a generated header naming the
# source or build folder, is compiled alone. OFF compiles every file alone (to
# find which file a diagnostic comes from, or to check each file's includes).
# The files of one batch share one translation unit: helpers at file scope
# (in an unnamed namespace or static) carry names of their own per file,
# and scripts/check-batches.py reports names that would meet.
option(BRINDLEX_BATCH_TESTS "Compile the test files and the product libraries' files in batches" ON)
set(BRINDLEX_TEST_BATCH_SIZE 8 CACHE STRING "Most test files in one batch (BRINDLEX_BATCH_TESTS)")
set(BRINDLEX_LIBRARY_BATCH_SIZE 8 CACHE STRING "Most product library files in one batch (BRINDLEX_BATCH_TESTS)")
# The debug information of the test executables and their fixtures in
# RelWithDebInfo builds: line tables (-g1) still give each frame of a
# backtrace its file and line, at well under the compile time and object
# size of full debug information. Empty: the same as the libraries.
set(BRINDLEX_TEST_DEBUG_FLAGS "-g1" CACHE STRING
    "Debug-information flags of test-only targets in RelWithDebInfo builds (empty: as the libraries)")

# Sets OUT when the file includes a header generated into the build folder
# that holds the path of the source or build folder (a build tool's place):
# such a file cannot hit the compiler cache in a clone in another folder,
# and alone it keeps the rest of its batch from missing with it.
function(brindlex_includes_folder_path src out)
  file(STRINGS "${src}" includes REGEX "^#include \"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    set(generated "${PROJECT_BINARY_DIR}/generated/${header}")
    if(EXISTS "${generated}")
      file(READ "${generated}" content)
      string(FIND "${content}" "${PROJECT_SOURCE_DIR}" at_source)
      string(FIND "${content}" "${PROJECT_BINARY_DIR}" at_build)
      if(at_source GREATER -1 OR at_build GREATER -1)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

# Groups the source files of a target matching PATTERN into batches of at
# most SIZE files (see BRINDLEX_BATCH_TESTS). Runs at the end of the folder
# that made the target, once the source properties set after the target are
# known.
function(brindlex_batch_sources target pattern size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batchable "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "${pattern}" OR src MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${source_dir}/${src}")
    endif()
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
    file(RELATIVE_PATH in_build "${PROJECT_BINARY_DIR}" "${src}")
    if(rel MATCHES "^\\.\\./" OR NOT in_build MATCHES "^\\.\\./")
      continue()
    endif()
    set(own "")
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES GENERATED)
      get_source_file_property(value "${src}" ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      brindlex_includes_folder_path("${src}" own)
    endif()
    if(NOT own)
      list(APPEND batchable "${rel}")
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  list(SORT batchable)
  # As many batches as the size asks for, of nearly equal length.
  math(EXPR batches "(${count} + ${size} - 1) / ${size}")
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches")
  # Batches a former configuration made beyond the current count go.
  file(GLOB written "${folder}/batch_*.cc")
  foreach(old IN LISTS written)
    if(old MATCHES "/batch_([0-9]+)\\.cc$" AND NOT CMAKE_MATCH_1 LESS batches)
      file(REMOVE "${old}")
    endif()
  endforeach()
  set(first 0)
  math(EXPR last_batch "${batches} - 1")
  foreach(batch RANGE ${last_batch})
    math(EXPR end "(${count} * (${batch} + 1)) / ${batches}")
    set(text "// Generated by cmake/BrindlexModules.cmake: files compiled as one translation unit.\n")
    set(index ${first})
    while(index LESS end)
      list(GET batchable ${index} rel)
      string(APPEND text "#include \"${rel}\"\n")
      set_source_files_properties("${PROJECT_SOURCE_DIR}/${rel}" PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR index "${index} + 1")
    endwhile()
    set(first ${end})
    # Rewritten only when it changes, so a new configure rebuilds nothing.
    file(WRITE "${folder}/batch_${batch}.cc.new" "${text}")
    file(COPY_FILE "${folder}/batch_${batch}.cc.new" "${folder}/batch_${batch}.cc" ONLY_IF_DIFFERENT)
    file(REMOVE "${folder}/batch_${batch}.cc.new")
    target_sources(${target} PRIVATE "${folder}/batch_${batch}.cc")
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Compiles the files of a product library in batches (BRINDLEX_BATCH_TESTS).
function(brindlex_library_target target)
  if(BRINDLEX_BATCH_TESTS)
    # A deferred call reads its arguments when it runs: give them now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL brindlex_batch_sources [[${target}]] [[\\.cc$]]
                              [[${BRINDLEX_LIBRARY_BATCH_SIZE}]])")
  endif()
endfunction()

# Settings of every test-only target: its debug information and, for a test
# executable (EXECUTABLE), the precompiled headers and the batches.
function(brindlex_test_target target)
  cmake_parse_arguments(T "EXECUTABLE" "" "" ${ARGN})
  if(BRINDLEX_TEST_DEBUG_FLAGS)
    target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${BRINDLEX_TEST_DEBUG_FLAGS}>")
  endif()
  if(T_EXECUTABLE)
    brindlex_test_headers(${target})
    if(BRINDLEX_BATCH_TESTS)
      # A deferred call reads its arguments when it runs: give it the name now.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL brindlex_batch_sources [[${target}]] [[_test\\.cc$]]
                                [[${BRINDLEX_TEST_BATCH_SIZE}]])")
    endif()
  endif()
endfunction()

function(brindlex_test_headers target)
  if(BRINDLEX_PRECOMPILE_TEST_HEADERS)
    target_precompile_headers(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<atomic$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<chrono$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<condition_variable$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<filesystem$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<fstream$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<functional$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<future$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<mutex$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<string$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<thread$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<vector$<ANGLE-R>>")
  endif()
endfunction()
function(brindlex_module)
  cmake_parse_arguments(M "CORE" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/internal/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(lib brindlex_${M_NAME})
  add_library(${lib} STATIC ${srcs})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${lib} PUBLIC ${M_DEPS} Threads::Threads)
  brindlex_library_target(${lib})
  set_property(GLOBAL APPEND PROPERTY BRINDLEX_ALL_MODULES ${lib})
  if(M_CORE)
    set_property(GLOBAL APPEND PROPERTY BRINDLEX_CORE_MODULES ${lib})
  endif()
  if(BRINDLEX_BUILD_TESTS AND tests)
    add_executable(${M_NAME}_test ${tests})
    target_link_libraries(${M_NAME}_test PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    brindlex_test_target(${M_NAME}_test EXECUTABLE)
    gtest_discover_tests(${M_NAME}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${M_NAME}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()
