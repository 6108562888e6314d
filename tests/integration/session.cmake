# The session layer over loopback against a scripted node written for these tests.
add_library(ferrolin_scripted_node STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ScriptedNode.cpp)
target_link_libraries(ferrolin_scripted_node PUBLIC ferrolin_session)
target_include_directories(ferrolin_scripted_node PUBLIC ${PROJECT_SOURCE_DIR})

ferrolin_add_test(NAME UserConnectionTest LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UserConnectionTest.cpp LIBS ferrolin_scripted_node)
