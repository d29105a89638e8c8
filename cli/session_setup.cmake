# What the wg command sets up before its session: the configuration file, the backend bootstrap over the
# management API, and the local DNS forwarder.
target_sources(tavik_cli PRIVATE config.cpp)
target_link_libraries(tavik_cli PUBLIC tavik_client)

tavik_test(cli_config_test
  SOURCES config_test.cpp
  DEPS tavik_cli)

target_sources(tavik_cli PRIVATE dns_proxy.cpp)

# UDP peers and a running forwarder for the DNS forwarder's tests.
tavik_library(tavik_cli_testing
  SOURCES testing/udp_peers.cpp
  DEPS tavik_cli tavik_transport_testing)

tavik_test(cli_dns_proxy_test
  SOURCES dns_proxy_test.cpp
  DEPS tavik_cli_testing
  LABELS concurrency interop)

tavik_test(cli_dns_proxy_slow_test
  SOURCES dns_proxy_slow_test.cpp
  DEPS tavik_cli_testing
  LABELS slow)
