# The benchmarks' simulated desktop clients against a real node: what they do must be what the
# client does, or the fleet figures measure something else.
if(TARGET ferrolin_node_testing)
  ferrolin_add_test(NAME FleetSimulatorTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/FleetSimulatorTest.cpp
            ${PROJECT_SOURCE_DIR}/bench/FleetSimulator.cpp
    LIBS ferrolin_node_testing)
  add_dependencies(FleetSimulatorTest ferrolin-node)
endif()
