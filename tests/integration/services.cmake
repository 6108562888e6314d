# The services end to end over loopback against ferrolin-node.
if(TARGET ferrolin_node_testing)
  ferrolin_add_test(NAME NodeServiceTasksTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/NodeServiceTasksTest.cpp LIBS ferrolin_node_testing)
  add_dependencies(NodeServiceTasksTest ferrolin-node)
endif()
