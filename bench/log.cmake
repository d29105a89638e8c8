add_executable(log_bench ${CMAKE_CURRENT_SOURCE_DIR}/log_bench.cpp)
target_include_directories(log_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(log_bench PRIVATE tavik_base benchmark::benchmark benchmark::benchmark_main)
