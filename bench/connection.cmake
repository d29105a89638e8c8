# The uplink through the connection manager to two relays of the test far end, beside the E2E cipher.
add_executable(connection_bench ${CMAKE_CURRENT_LIST_DIR}/connection_bench.cpp)
target_include_directories(connection_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(connection_bench PRIVATE tavik_client tavik_farend benchmark::benchmark)
