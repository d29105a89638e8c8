# The typed JSON reader and the compact writer.
target_sources(tavik_base PRIVATE json_reader.cpp json_reader_number.cpp json_writer.cpp json_text.cpp)

tavik_test(base_json_test
  SOURCES json_read_test.cpp json_write_test.cpp
  DEPS tavik_base)
