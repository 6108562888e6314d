# The services end to end over loopback against ferrolin-node.
if(TARGET ferrolin_node_testing)
  ferrolin_add_test(NAME NodeServiceTasksTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/NodeServiceTasksTest.cpp LIBS ferrolin_node_testing)
  add_dependencies(NodeServiceTasksTest ferrolin-node)

  if(TARGET ferrolin_services)
    foreach(version 1 2 3)
      add_executable(upgrade_fixture_v${version} ${CMAKE_CURRENT_SOURCE_DIR}/UpgradeFixture.cpp)
      target_link_libraries(upgrade_fixture_v${version} PRIVATE ferrolin_services)
      target_compile_definitions(upgrade_fixture_v${version} PRIVATE FIXTURE_VERSION=${version})
    endforeach()
    # An upgrade check writes its module list beside the running program: one test at a time.
    ferrolin_add_test(NAME ServicesTest LABEL integration
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ServicesTest.cpp
      LIBS ferrolin_services ferrolin_node_testing RESOURCE_LOCK ServicesTest_program_folder)
    add_dependencies(ServicesTest ferrolin-node ferrolin-kv upgrade_fixture_v1 upgrade_fixture_v2
      upgrade_fixture_v3)
  endif()
endif()
