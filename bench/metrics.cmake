# The metrics port: a scrape of a node with 10,000 sessions, and task round trips under 1,000
# scrapers, each against the same node without the load.
if(TARGET ferrolin_node AND TARGET ferrolin_node_testing)
  add_executable(MetricsBench ${CMAKE_CURRENT_SOURCE_DIR}/MetricsBench.cpp)
  target_link_libraries(MetricsBench PRIVATE ferrolin_node ferrolin_node_testing
                        ferrolin_bench_figures)
  add_dependencies(MetricsBench ferrolin-node)
endif()
