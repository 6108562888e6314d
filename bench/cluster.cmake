# Nodes on one PostgreSQL database: push fan-out over two nodes, ExecuteSQL against libpq.
if(TARGET ferrolin_postgres_testing AND TARGET ferrolin_services)
  add_executable(ClusterBench ${CMAKE_CURRENT_SOURCE_DIR}/ClusterBench.cpp)
  target_link_libraries(ClusterBench PRIVATE ferrolin_postgres_testing ferrolin_node
                        ferrolin_services PkgConfig::LIBPQ ferrolin_bench_figures)
  add_dependencies(ClusterBench ferrolin-node)
endif()
