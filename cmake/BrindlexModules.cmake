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
  set_property(GLOBAL APPEND PROPERTY BRINDLEX_ALL_MODULES ${lib})
  if(M_CORE)
    set_property(GLOBAL APPEND PROPERTY BRINDLEX_CORE_MODULES ${lib})
  endif()
  if(BRINDLEX_BUILD_TESTS AND tests)
    add_executable(${M_NAME}_test ${tests})
    target_link_libraries(${M_NAME}_test PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    brindlex_test_headers(${M_NAME}_test)
    gtest_discover_tests(${M_NAME}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${M_NAME}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()
