# A fleet of simulated desktop clients on three nodes and one PostgreSQL server: sign-ins, a node
# killed under load, the database restarted (FleetBench --clients N).
if(TARGET ferrolin_postgres_testing AND TARGET ferrolin_formats)
  add_library(ferrolin_fleet STATIC ${CMAKE_CURRENT_SOURCE_DIR}/FleetSimulator.cpp)
  target_link_libraries(ferrolin_fleet PUBLIC ferrolin_formats ferrolin_protocol)
  add_executable(FleetBench ${CMAKE_CURRENT_SOURCE_DIR}/FleetBench.cpp)
  target_link_libraries(FleetBench PRIVATE ferrolin_fleet ferrolin_postgres_testing
                        PkgConfig::LIBPQ ferrolin_bench_figures)
  add_dependencies(FleetBench ferrolin-node)
endif()
