ferrolin_add_test(NAME CodePageTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CodePageTest.cpp LIBS ferrolin_platform)
ferrolin_add_test(NAME KvFishTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/KvFishTest.cpp LIBS ferrolin_formats)
ferrolin_add_test(NAME KvParcelTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/KvParcelTest.cpp LIBS ferrolin_formats)
ferrolin_add_test(NAME KvCommonTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/KvCommonTest.cpp LIBS ferrolin_formats)
ferrolin_add_test(NAME FerrolinKvTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/FerrolinKvTest.cpp LIBS ferrolin_formats)
add_dependencies(FerrolinKvTest ferrolin-kv)
ferrolin_add_test(NAME PacketFramingTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PacketFramingTest.cpp LIBS ferrolin_formats)
