add_executable(json_bench ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cpp)
target_include_directories(json_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(json_bench PRIVATE tavik_base benchmark::benchmark benchmark::benchmark_main)
