# The test far end's parsers of what clients send: WebSocket frames, HTTP requests and path handshakes.
# Built from their own sources, without the far end's sockets.
tavik_fuzzer(farend_input_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/farend_input_fuzz.cpp ${PROJECT_SOURCE_DIR}/testbed/farend/ws_codec.cpp
          ${PROJECT_SOURCE_DIR}/testbed/farend/http.cpp ${PROJECT_SOURCE_DIR}/testbed/farend/handshake.cpp
          ${PROJECT_SOURCE_DIR}/testbed/farend/server_crypto.cpp ${PROJECT_SOURCE_DIR}/testbed/farend/frame.cpp
  DEPS tavik_core)
