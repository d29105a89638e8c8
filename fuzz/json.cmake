tavik_fuzzer(json_fuzz SOURCES json_fuzz.cpp DEPS tavik_base)
