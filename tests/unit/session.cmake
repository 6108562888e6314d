ferrolin_add_test(NAME PacketFramingTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PacketFramingTest.cpp LIBS ferrolin_session)
