ferrolin_add_test(NAME MessageLoopTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MessageLoopTest.cpp LIBS ferrolin_platform)
ferrolin_add_test(NAME WorkerThreadTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WorkerThreadTest.cpp LIBS ferrolin_platform)
ferrolin_add_test(NAME HostLookupTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HostLookupTest.cpp LIBS ferrolin_platform)
ferrolin_add_test(NAME IcmpEchoTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/IcmpEchoTest.cpp LIBS ferrolin_platform)
