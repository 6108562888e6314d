ferrolin_add_test(NAME MessageLoopTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MessageLoopTest.cpp LIBS ferrolin_platform)
