if(TARGET ferrolin_client AND TARGET ferrolin_node_testing)
  add_executable(ClientBench ${CMAKE_CURRENT_SOURCE_DIR}/ClientBench.cpp)
  target_link_libraries(ClientBench PRIVATE ferrolin_client ferrolin_node_testing
                        ferrolin_bench_figures)
  add_dependencies(ClientBench ferrolin-node)
endif()
if(TARGET ferrolin AND TARGET ferrolin_node_testing)
  add_executable(ClientMemoryBench ${CMAKE_CURRENT_SOURCE_DIR}/ClientMemoryBench.cpp)
  target_link_libraries(ClientMemoryBench PRIVATE ferrolin_node_testing Qt6::Network Qt6::Test)
  target_compile_definitions(ClientMemoryBench PRIVATE
    FERROLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FERROLIN_CLIENT_DIR="$<TARGET_FILE_DIR:ferrolin>")
  add_dependencies(ClientMemoryBench ferrolin ferrolin-node)
endif()
