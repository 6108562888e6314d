ferrolin_add_test(NAME RegistryStoreTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/RegistryStoreTest.cpp LIBS ferrolin_platform)
ferrolin_add_test(NAME BatchRunnerTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/BatchRunnerTest.cpp LIBS ferrolin_platform)
ferrolin_add_test(NAME TempPathTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TempPathTest.cpp LIBS ferrolin_platform)
ferrolin_add_test(NAME HttpGetTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HttpGetTest.cpp LIBS ferrolin_platform)
