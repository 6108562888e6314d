# Runs at install time: the node's service unit, naming the installed program. Debian's systemd
# looks in /lib/systemd/system for a /usr installation; any other prefix keeps the unit under
# itself, so an install into a private prefix never reaches the system's folders.
# Set by the caller: FERROLIN_BINDIR (relative to the prefix), FERROLIN_PACKAGING_DIR.
set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
endif()
set(node_program "${CMAKE_INSTALL_PREFIX}/${FERROLIN_BINDIR}/ferrolin-node")
set(unit "$ENV{DESTDIR}${unit_dir}/ferrolin-node.service")
configure_file("${FERROLIN_PACKAGING_DIR}/ferrolin-node.service.in" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
message(STATUS "Installing: ${unit}")
