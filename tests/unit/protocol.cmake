ferrolin_add_test(NAME WireIdsTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WireIdsTest.cpp LIBS ferrolin_protocol)
