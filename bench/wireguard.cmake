tavik_executable(wireguard_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wireguard_bench.cpp
  DEPS tavik_wireguard benchmark::benchmark)
