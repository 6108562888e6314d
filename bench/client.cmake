if(TARGET ferrolin_client AND TARGET ferrolin_node_testing)
  add_executable(ClientBench ${CMAKE_CURRENT_SOURCE_DIR}/ClientBench.cpp)
  target_link_libraries(ClientBench PRIVATE ferrolin_client ferrolin_node_testing
                        ferrolin_bench_figures)
  add_dependencies(ClientBench ferrolin-node)
endif()
