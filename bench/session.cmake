add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
target_include_directories(session_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(session_bench PRIVATE tavik_client benchmark::benchmark)
