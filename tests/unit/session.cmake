ferrolin_add_test(NAME UserConnectionSettingsTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UserConnectionSettingsTest.cpp LIBS ferrolin_session)

ferrolin_add_test(NAME ThreadTimerTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ThreadTimerTest.cpp LIBS ferrolin_session)

ferrolin_add_test(NAME UserConnectionDispatchTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UserConnectionDispatchTest.cpp LIBS ferrolin_session)

if(TARGET ferrolin_node)
  ferrolin_add_test(NAME ThreadContractTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ThreadContractTest.cpp LIBS ferrolin_session ferrolin_node)
endif()
