# The client installed with cmake --install into a throw-away prefix, run there, and removed by its
# own uninstaller.
if(TARGET ferrolin_node_testing AND TARGET Uninstall)
  ferrolin_add_test(NAME InstallCycleTest LABEL gui TIMEOUT 600
    RESOURCE_LOCK ferrolin_single_instance
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/InstallCycleTest.cpp
    LIBS ferrolin_node_testing ferrolin_platform Qt6::Core Qt6::Test)
  target_compile_definitions(InstallCycleTest PRIVATE FERROLIN_CMAKE_COMMAND="${CMAKE_COMMAND}")
  add_dependencies(InstallCycleTest ferrolin Uninstall ferrolin_icons ferrolin-uninstallentry
                   ferrolin-node)
endif()
