# ferrolin-node's own pieces that stand apart from sockets.
if(TARGET ferrolin_node)
  ferrolin_add_test(NAME NodeUnitTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/IdleWheelTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/MetricsTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/NodeSettingsTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/PgStatementCacheTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/SignInThrottleTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/SqlJobQueueTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/SqlTemplateTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/StatementAllowlistTest.cpp
    LIBS ferrolin_node)
endif()

ferrolin_add_test(NAME MsgReceiverTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MsgReceiverTest.cpp LIBS ferrolin_session)
