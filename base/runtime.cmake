target_sources(tavik_base PRIVATE runtime.cpp timeout.cpp)
target_link_libraries(tavik_base PUBLIC tavik_asio)

tavik_test(base_runtime_test
  SOURCES channel_test.cpp runtime_test.cpp timeout_test.cpp
  DEPS tavik_base
  LABELS concurrency)
