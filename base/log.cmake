# The logging facade and the program's line sink.
target_sources(tavik_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/log.cpp)

tavik_test(base_log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
  DEPS tavik_base
  LABELS concurrency)
