# The test far end's readers of client input: HTTP requests and the upgrade, WebSocket frames, path handshakes.
tavik_fuzzer(farend_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/farend_fuzz.cpp DEPS tavik_farend)
