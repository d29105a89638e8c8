# What one core of the test far end carries: 1400-byte stream-0 payloads through one relay path.
add_executable(farend_bench farend_bench.cpp)
target_include_directories(farend_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(farend_bench PRIVATE tavik_farend_testing benchmark::benchmark)
