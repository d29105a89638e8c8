tavik_fuzzer(wireguard_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wireguard_fuzz.cpp DEPS tavik_wireguard)
