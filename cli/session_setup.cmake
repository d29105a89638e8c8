# What the wg command sets up before its session: the configuration file, the backend bootstrap over the
# management API, and the local DNS forwarder.
target_sources(tavik_cli PRIVATE config.cpp dns_proxy.cpp direct_http.cpp backend_bootstrap.cpp)
target_link_libraries(tavik_cli PUBLIC tavik_client CURL::libcurl tavik_cli_roots)

# The root certificates of the direct HTTP client: Debian's bundle, copied into the program when it is built.
# The program trusts nothing else (not the system's trust settings).
set(TAVIK_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle built into tavik-cli as the only roots its direct HTTP client trusts")
function(tavik_embed_roots out)
  string(REPLACE ";" "|" pems "${ARGN}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DPEMS=${pems}" -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake
    DEPENDS ${ARGN} ${CMAKE_CURRENT_SOURCE_DIR}/embed_roots.cmake
    COMMENT "Building the root certificates into ${out}"
    VERBATIM)
endfunction()
tavik_embed_roots(${CMAKE_CURRENT_BINARY_DIR}/built_in_roots.cpp ${TAVIK_CA_BUNDLE})
tavik_library(tavik_cli_roots SOURCES ${CMAKE_CURRENT_BINARY_DIR}/built_in_roots.cpp DEPS tavik_asio)

# Test programs only, never the shipped one: the same bundle plus cli/testdata/test-root.pem, whose key signs
# the test servers' certificates. Linked as objects, its built_in_roots() is the one a test program gets (a
# library member is pulled in only for a symbol still undefined, so tavik_cli_roots' stays out).
option(TAVIK_TEST_ROOT "Build the test programs' root set (Debian's bundle plus the project's test root)" ON)
if(TAVIK_TEST_ROOT)
  tavik_embed_roots(${CMAKE_CURRENT_BINARY_DIR}/built_in_roots_for_tests.cpp
    ${TAVIK_CA_BUNDLE} ${CMAKE_CURRENT_SOURCE_DIR}/testdata/test-root.pem)
  add_library(tavik_cli_test_roots OBJECT ${CMAKE_CURRENT_BINARY_DIR}/built_in_roots_for_tests.cpp)
  target_include_directories(tavik_cli_test_roots PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavik_cli_test_roots PRIVATE tavik_asio)
endif()

tavik_test(cli_config_test
  SOURCES config_test.cpp
  DEPS tavik_cli)

# Real peers for the tests: UDP peers and a running DNS forwarder, the scripted management API, tinyproxy.
tavik_library(tavik_cli_testing
  SOURCES testing/udp_peers.cpp testing/api_server.cpp
  DEPS tavik_cli tavik_transport_testing)
target_compile_definitions(tavik_cli_testing PUBLIC TAVIK_CLI_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")

tavik_test(cli_dns_proxy_test
  SOURCES dns_proxy_test.cpp
  DEPS tavik_cli_testing
  LABELS concurrency interop)

tavik_test(cli_dns_proxy_slow_test
  SOURCES dns_proxy_slow_test.cpp
  DEPS tavik_cli_testing
  LABELS slow)

# The shipped root set: the test root is not in it, and the system's trust settings do not count.
tavik_test(cli_built_in_roots_test
  SOURCES built_in_roots_test.cpp
  DEPS tavik_cli_testing
  LABELS interop)

if(TAVIK_TEST_ROOT)
  tavik_test(cli_backend_bootstrap_test
    SOURCES backend_bootstrap_test.cpp
    DEPS tavik_cli_test_roots tavik_cli_testing
    LABELS interop)

  tavik_test(cli_backend_bootstrap_slow_test
    SOURCES backend_bootstrap_slow_test.cpp
    DEPS tavik_cli_test_roots tavik_cli_testing
    LABELS interop slow)
endif()

tavik_test(cli_backend_farend_test
  SOURCES backend_farend_test.cpp
  DEPS tavik_cli tavik_farend
  LABELS interop)
