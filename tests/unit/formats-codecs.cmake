foreach(codec_test LzoStreamTest GzipStreamTest PackStreamTest)
  ferrolin_add_test(NAME ${codec_test} LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${codec_test}.cpp LIBS ferrolin_formats)
endforeach()
ferrolin_add_test(NAME KvJSonTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/KvJSonTest.cpp LIBS ferrolin_formats)
ferrolin_add_test(NAME RecordsetTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/RecordsetTest.cpp LIBS ferrolin_formats)
