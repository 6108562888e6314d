# Pushed-notice latency and a node with 500 sessions, against loopback yardsticks.
if(TARGET ferrolin_node AND TARGET ferrolin_node_testing)
  add_executable(NodeBench ${CMAKE_CURRENT_SOURCE_DIR}/NodeBench.cpp)
  target_link_libraries(NodeBench PRIVATE ferrolin_node ferrolin_node_testing ferrolin_session
                        ferrolin_bench_figures)
  add_dependencies(NodeBench ferrolin-node)
  # 50,000 signed-in idle sessions on one ferrolin-node child.
  add_executable(NodeScaleBench ${CMAKE_CURRENT_SOURCE_DIR}/NodeScaleBench.cpp)
  target_link_libraries(NodeScaleBench PRIVATE ferrolin_node_testing ferrolin_session
                        ferrolin_bench_figures)
  add_dependencies(NodeScaleBench ferrolin-node)
endif()
