# Pushed-notice latency and a node with 500 sessions, against loopback yardsticks.
if(TARGET ferrolin_node AND TARGET ferrolin_node_testing)
  add_executable(NodeBench ${CMAKE_CURRENT_SOURCE_DIR}/NodeBench.cpp)
  target_link_libraries(NodeBench PRIVATE ferrolin_node ferrolin_node_testing ferrolin_session
                        benchmark::benchmark)
  add_dependencies(NodeBench ferrolin-node)
endif()
