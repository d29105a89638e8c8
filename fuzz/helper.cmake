# The helper's request parser and dispatch, fed arbitrary bytes as a client would send them.
tavik_fuzzer(helper_request_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helper_request_fuzz.cpp
  DEPS tavik_helper)
