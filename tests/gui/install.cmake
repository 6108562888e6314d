# The client installed with cmake --install into a throw-away prefix, started from its menu entry
# (the launcher runs the user's own copy), and that copy removed by the menu's uninstall.
if(TARGET ferrolin_node_testing AND TARGET Uninstall)
  ferrolin_add_test(NAME InstallCycleTest LABEL gui TIMEOUT 600
    RESOURCE_LOCK ferrolin_single_instance
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/InstallCycleTest.cpp
    LIBS ferrolin_node_testing ferrolin_platform Qt6::Core Qt6::Test)
  target_compile_definitions(InstallCycleTest PRIVATE FERROLIN_CMAKE_COMMAND="${CMAKE_COMMAND}")
  add_dependencies(InstallCycleTest ferrolin Uninstall ferrolin_icons ferrolin-uninstallentry
                   ferrolin-node)
endif()

# The Debian packages (the PackagesBuild fixture's) installed into a scratch root, and the client
# started there by two users of no special group.
if(TARGET PackagesTest AND FERROLIN_BUILD_GUI)
  ferrolin_add_test(NAME PackagedClientTest LABEL gui TIMEOUT 600
    RESOURCE_LOCK ferrolin_single_instance
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PackagedClientTest.cpp
    LIBS ferrolin_node_testing Qt6::Core Qt6::Test
    PROPERTIES FIXTURES_REQUIRED ferrolin_packages)
  target_compile_definitions(PackagedClientTest PRIVATE
    FERROLIN_PACKAGES_DIR="${PROJECT_BINARY_DIR}/tests/integration/packages")
  add_dependencies(PackagedClientTest PackagesTest ferrolin-node)
endif()
