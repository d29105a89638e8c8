# Protocol core: session cipher, sealed box, obfuscation.
tavik_executable(core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_bench.cpp DEPS tavik_core tavik_crypto benchmark::benchmark)
