# Multipath: the reorder buffer in order and under loss with reordering.
tavik_executable(reorder_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/reorder_bench.cpp DEPS tavik_multipath benchmark::benchmark)
