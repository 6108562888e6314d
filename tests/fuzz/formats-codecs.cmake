foreach(target fuzz_lzo_unpack fuzz_gzip_unpack fuzz_kvjson fuzz_recordset)
  ferrolin_add_fuzzer(NAME ${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp
    LIBS ferrolin_formats)
endforeach()
