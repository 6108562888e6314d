ferrolin_add_test(NAME UserConnectionSettingsTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UserConnectionSettingsTest.cpp LIBS ferrolin_session)

ferrolin_add_test(NAME ThreadTimerTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ThreadTimerTest.cpp LIBS ferrolin_session)

ferrolin_add_test(NAME UserConnectionDispatchTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UserConnectionDispatchTest.cpp LIBS ferrolin_session)
