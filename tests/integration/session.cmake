# The session layer over loopback against a scripted node written for these tests.
add_library(ferrolin_scripted_node STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ScriptedNode.cpp)
target_link_libraries(ferrolin_scripted_node PUBLIC ferrolin_session)
target_include_directories(ferrolin_scripted_node PUBLIC ${PROJECT_SOURCE_DIR})

ferrolin_add_test(NAME UserConnectionTest LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UserConnectionTest.cpp LIBS ferrolin_scripted_node)

ferrolin_add_test(NAME TaskChannelTest LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TaskChannelTest.cpp LIBS ferrolin_scripted_node)

ferrolin_add_test(NAME SocketPoolTest LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SocketPoolTest.cpp LIBS ferrolin_session)

ferrolin_add_test(NAME VorskSocketTest LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/VorskSocketTest.cpp LIBS ferrolin_session)
