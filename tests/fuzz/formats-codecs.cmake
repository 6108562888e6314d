# The unit under test is compiled into its fuzzer, so that libFuzzer sees its coverage; the
# library copy of it is then never pulled from the archive.
foreach(pair fuzz_lzo_unpack:LzoStream fuzz_gzip_unpack:GzipStream fuzz_kvjson:KvJSon
             fuzz_recordset:Recordset)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 target)
  list(GET pair 1 unit)
  ferrolin_add_fuzzer(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp
            ${PROJECT_SOURCE_DIR}/middleware/formats/${unit}.cpp
    LIBS ferrolin_formats)
endforeach()
