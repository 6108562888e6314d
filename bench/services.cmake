if(TARGET ferrolin_services AND TARGET ferrolin_node_testing)
  add_executable(ServicesBench ${CMAKE_CURRENT_SOURCE_DIR}/ServicesBench.cpp)
  target_link_libraries(ServicesBench PRIVATE ferrolin_services ferrolin_node_testing ferrolin_node
                        ferrolin_bench_figures)
  target_compile_definitions(ServicesBench PRIVATE FERROLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(ServicesBench ferrolin-node ferrolin-kv)
endif()
