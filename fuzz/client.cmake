# Client engine: management responses (head and body) and the relay and reply records. Built from the
# parsers' own sources, so the fuzz build needs neither Asio's sockets nor the TLS stack.
tavik_fuzzer(client_response_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_response_fuzz.cpp ${PROJECT_SOURCE_DIR}/client/backend_http.cpp
  DEPS tavik_base)
tavik_fuzzer(client_records_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_records_fuzz.cpp ${PROJECT_SOURCE_DIR}/client/relay_discovery.cpp
  DEPS tavik_base)
