if(TARGET ferrolin_services AND TARGET ferrolin_node_testing)
  add_executable(ServicesBench ${CMAKE_CURRENT_SOURCE_DIR}/ServicesBench.cpp)
  target_link_libraries(ServicesBench PRIVATE ferrolin_services ferrolin_node_testing ferrolin_node
                        ferrolin_bench_figures)
  add_dependencies(ServicesBench ferrolin-node)
endif()
