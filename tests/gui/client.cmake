# The client's windows in the test process (against a local HTTP server), and the program itself.
# Tests that start the program or take its single-instance lock run one at a time: there is one
# lock per user and display.
set(FERROLIN_INSTANCE_LOCK ferrolin_single_instance)
ferrolin_add_test(NAME ClientWindowTest LABEL gui TIMEOUT 900 RESOURCE_LOCK ${FERROLIN_INSTANCE_LOCK}
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ClientWindowTest.cpp LIBS ferrolin_client Qt6::Test)
add_dependencies(ClientWindowTest ferrolin)
ferrolin_add_test(NAME ClientProgramTest LABEL gui TIMEOUT 300 RESOURCE_LOCK ${FERROLIN_INSTANCE_LOCK}
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ClientProgramTest.cpp LIBS Qt6::Core Qt6::Test)
add_dependencies(ClientProgramTest ferrolin)
ferrolin_add_test(NAME HiDpiWindowTest LABEL gui
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HiDpiWindowTest.cpp LIBS ferrolin_client Qt6::Test)
ferrolin_add_test(NAME MsgFormTest LABEL gui
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MsgFormTest.cpp LIBS ferrolin_client Qt6::Test)
# The client against a real ferrolin-node: its session, pushed notices, its upgrade.
if(TARGET ferrolin_node_testing)
  foreach(test ClientSessionTest NoticePopupTest UpgradeTest)
    ferrolin_add_test(NAME ${test} LABEL gui TIMEOUT 600 RESOURCE_LOCK ${FERROLIN_INSTANCE_LOCK}
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test}.cpp
      LIBS ferrolin_client ferrolin_node_testing Qt6::Network Qt6::Test)
    add_dependencies(${test} ferrolin ferrolin-node)
  endforeach()
endif()
