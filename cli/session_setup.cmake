# What the wg command sets up before its session: the configuration file, the backend bootstrap over the
# management API, and the local DNS forwarder.
target_sources(tavik_cli PRIVATE config.cpp)
target_link_libraries(tavik_cli PUBLIC tavik_client)

tavik_test(cli_config_test
  SOURCES config_test.cpp
  DEPS tavik_cli)
