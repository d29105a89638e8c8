# The WebSocket relay transport's sending rate over TLS, beside the record cipher's own rate.
add_executable(transport_bench transport_bench.cpp)
target_include_directories(transport_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(transport_bench PRIVATE tavik_transport_testing benchmark::benchmark)
