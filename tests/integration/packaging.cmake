# The Debian packages built with cpack from this build, inspected as a user's apt would meet them,
# and the node's service unit checked by systemd.
if(TARGET ferrolin_node_testing AND TARGET ferrolin-kv)
  # cpack once (skipped without dpkg-dev, as the tests then are), before any of the tests.
  set(packages ${CMAKE_CURRENT_BINARY_DIR}/packages)
  add_test(NAME PackagesBuild COMMAND sh -c
    "command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null || exit 0
     rm -rf '${packages}' && exec '${CMAKE_CPACK_COMMAND}' --config '${PROJECT_BINARY_DIR}/CPackConfig.cmake' -B '${packages}'")
  set_tests_properties(PackagesBuild PROPERTIES
    LABELS integration TIMEOUT 300 FIXTURES_SETUP ferrolin_packages)
  ferrolin_add_test(NAME PackagesTest LABEL integration TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PackagesTest.cpp LIBS ferrolin_node_testing
    PROPERTIES FIXTURES_REQUIRED ferrolin_packages)
  target_compile_definitions(PackagesTest PRIVATE
    FERROLIN_CMAKE_COMMAND="${CMAKE_COMMAND}" FERROLIN_PACKAGES_DIR="${packages}"
    FERROLIN_WITH_CLIENT=$<BOOL:${FERROLIN_BUILD_GUI}>)
  add_dependencies(PackagesTest ferrolin-node ferrolin-kv ferrolin_node_changelog
                   ferrolin_tools_changelog ferrolin_node_manual ferrolin_tools_manual)
  if(FERROLIN_BUILD_GUI)
    add_dependencies(PackagesTest ferrolin Uninstall ferrolin_icons ferrolin-uninstallentry
                     ferrolin_client_changelog ferrolin_client_manual)
  endif()
endif()

# The client's launcher, as configured for installation, against stand-in programs.
if(FERROLIN_BUILD_GUI)
  ferrolin_add_test(NAME LauncherTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/LauncherTest.cpp LIBS ferrolin_node_testing)
  target_compile_definitions(LauncherTest PRIVATE
    FERROLIN_LAUNCHER="${PROJECT_BINARY_DIR}/packaging/launcher/${FERROLIN_PRODUCT_ID}")
endif()
