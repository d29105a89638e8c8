# Protocol core: received envelopes and session packets; credentials records.
tavik_fuzzer(core_packet_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_packet_fuzz.cpp DEPS tavik_core)
tavik_fuzzer(core_credentials_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_credentials_fuzz.cpp DEPS tavik_core)
