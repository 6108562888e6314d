# The Debian packages built with cpack from this build, inspected as a user's apt would meet them,
# and the node's service unit checked by systemd.
if(TARGET ferrolin_node_testing AND TARGET ferrolin-kv)
  ferrolin_add_test(NAME PackagesTest LABEL integration TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PackagesTest.cpp LIBS ferrolin_node_testing)
  target_compile_definitions(PackagesTest PRIVATE
    FERROLIN_CMAKE_COMMAND="${CMAKE_COMMAND}" FERROLIN_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
    FERROLIN_WITH_CLIENT=$<BOOL:${FERROLIN_BUILD_GUI}>)
  add_dependencies(PackagesTest ferrolin-node ferrolin-kv ferrolin_node_changelog
                   ferrolin_tools_changelog)
  if(FERROLIN_BUILD_GUI)
    add_dependencies(PackagesTest ferrolin Uninstall ferrolin_icons ferrolin-uninstallentry
                     ferrolin_client_changelog)
  endif()
endif()
