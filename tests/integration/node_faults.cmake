# The fault proxy between a client and a real node, for the tests that need a node in trouble.
if(TARGET ferrolin_node_testing)
  target_sources(ferrolin_node_testing PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/FaultProxy.cpp)
endif()
