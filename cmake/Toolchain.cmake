# Warnings, sanitizer build types and the compiler cache.
add_compile_options(-Wall -Wextra)
if(NOT TAVIK_FUZZ)
  if(TAVIK_WERROR)
    add_compile_options(-Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false positives for nested std::optional/variant at -O2; it stays a warning.
    add_compile_options(-Wno-maybe-uninitialized)
    # g++ 12 at -O2 pairs Asio's coroutine-frame operator delete with the inlined recycling allocator's
    # aligned new and calls it a mismatch; the pair is Asio's own and matches.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  endif()
else()
  # The fuzz build (clang) instruments every library for coverage. clang 14's function-type check cannot
  # compile coroutines ("Cannot represent a difference across sections"), so it is left out.
  # Undefined behaviour aborts, so that a fuzzer finding some fails its test instead of printing and going on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer -gline-tables-only
                      -fno-sanitize-recover=undefined -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz_ignorelist.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Asan: AddressSanitizer + UndefinedBehaviorSanitizer; Tsan: ThreadSanitizer. -Og and line tables (-g1):
# all a sanitizer's report needs, and the Asio-heavy sources compile in about half the time of -O1 -g.
set(_asan "-Og -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined")
set(_tsan "-Og -g1 -fno-omit-frame-pointer -fsanitize=thread -Wno-tsan")
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_ASAN "${_asan}" CACHE STRING "" FORCE)
  set(CMAKE_${lang}_FLAGS_TSAN "${_tsan}" CACHE STRING "" FORCE)
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread -Wno-tsan" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread -Wno-tsan" CACHE STRING "" FORCE)

string(TOUPPER "${CMAKE_BUILD_TYPE}" TAVIK_BUILD_TYPE_UPPER)
set(TAVIK_SANITIZED OFF)
if(TAVIK_BUILD_TYPE_UPPER STREQUAL "ASAN" OR TAVIK_BUILD_TYPE_UPPER STREQUAL "TSAN")
  set(TAVIK_SANITIZED ON)
endif()

# g++ 12 at -O3 (Release) takes std::string concatenation for overlapping copies (-Wrestrict, a false
# positive of that compiler); the optimised build types below -O3 do not see it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TAVIK_FUZZ)
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict>)
endif()
