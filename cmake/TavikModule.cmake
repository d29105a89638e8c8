# Helpers that make a module a few lines:
#
#   tavik_library(tavik_core SOURCES a.cpp b.cpp DEPS tavik_base OpenSSL::Crypto)
#   tavik_test(core_crypto_test SOURCES crypto_test.cpp DEPS tavik_core [LABELS netns] [TIMEOUT 60])
#   tavik_executable(tavik-cli SOURCES main.cpp DEPS tavik_cli)
#
# Headers are included relative to the repository root: #include "base/error.hpp".

function(tavik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(tavik_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# The tests that also run under ThreadSanitizer; the Tsan build compiles only these.
add_custom_target(concurrency_tests)

# LABELS: "netns" / "root" (needs root), "interop" (real peers), "concurrency" (runs under TSan too), "slow".
function(tavik_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
  # Test discovery passes properties on as one flat list, so no property value may itself be a list:
  # several labels become one label joined by ':' (ctest -L matches labels as regular expressions, so
  # -L root still selects "interop:root"), and the two directories go in through two properties.
  string(REPLACE ";" ":" labels "${ARG_LABELS}")
  set(props TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TAVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "TAVIK_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props})
endfunction()

# Every fuzzer; the fuzz build makes only these.
add_custom_target(fuzzers)
set(TAVIK_FUZZ_SECONDS 15 CACHE STRING "How long the test of each fuzzer runs it on its saved corpus")

# libFuzzer target; only with -DTAVIK_FUZZ=ON and clang. Also a test (label "fuzz") that runs it for
# TAVIK_FUZZ_SECONDS on its saved corpus, fuzz/corpus/<name without _fuzz>, if there is one; new inputs go
# to the build directory, never into the source tree.
function(tavik_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TAVIK_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_dependencies(fuzzers ${name})
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  add_test(NAME fuzz.${corpus}
    COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run_fuzzer.sh $<TARGET_FILE:${name}> ${TAVIK_FUZZ_SECONDS}
            ${PROJECT_SOURCE_DIR}/fuzz/corpus/${corpus} ${PROJECT_BINARY_DIR}/fuzz/found/${corpus})
  set_tests_properties(fuzz.${corpus} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
