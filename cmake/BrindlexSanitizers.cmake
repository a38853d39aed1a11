# Builds instrumented with the compiler's sanitizers, each in a build folder
# of its own (make test-sanitize, make test-tsan, make fuzz).
#
#   BRINDLEX_SANITIZE  "address,undefined" or "thread": every target is
#                      compiled and linked with these sanitizers, and any
#                      report stops the program.
#   BRINDLEX_FUZZ      ON with clang: every library is also instrumented for
#                      libFuzzer, and fuzz/ gives one target per *_fuzz.cc.
set(BRINDLEX_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty: none)")
option(BRINDLEX_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(BRINDLEX_SANITIZE)
  if(NOT BRINDLEX_SANITIZE MATCHES "^(address,undefined|address|undefined|thread)$")
    message(FATAL_ERROR "BRINDLEX_SANITIZE \"${BRINDLEX_SANITIZE}\" is not one of address,undefined, address, "
                        "undefined or thread")
  endif()
  add_compile_options(-fsanitize=${BRINDLEX_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${BRINDLEX_SANITIZE})
endif()

if(BRINDLEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRINDLEX_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # libstdc++ 12 offers std::expected only to compilers that announce C++20
  # concepts in full (202002); clang 16 implements what it needs but still
  # announces 201907.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                        $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
