# Where `cmake --install` and the packages put things. The node and the tool go on the search path;
# the client gets a program folder of its own (read-only, for every user), with the uninstaller, the
# menu entries and the icons around it, and a launcher on the search path that runs each user's own
# copy of that folder: the client keeps its settings, browser cache and batches beside its program
# file and replaces that file when it upgrades itself.
include(GNUInstallDirs)

set(FERROLIN_PROGRAM_DIR "lib/${FERROLIN_PRODUCT_ID}" CACHE STRING
    "The client's program folder, relative to the installation prefix")
# Our own subfolder of the menu's, so the uninstaller may delete it as a tree.
set(FERROLIN_LAUNCHER_DIR "${CMAKE_INSTALL_DATADIR}/applications/${FERROLIN_PRODUCT_ID}")

install(TARGETS ferrolin-node RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT node)
install(TARGETS ferrolin-kv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# Each program's manual page, compressed as Debian keeps them.
function(ferrolin_install_manual_page source page component)
  set(source ${CMAKE_CURRENT_LIST_DIR}/man/${source})
  set(configured ${PROJECT_BINARY_DIR}/packaging/man/${page})
  configure_file(${source} ${configured} @ONLY)
  add_custom_command(OUTPUT ${configured}.gz
    COMMAND gzip -9nf -k ${configured} DEPENDS ${configured} VERBATIM)
  add_custom_target(ferrolin_${component}_manual ALL DEPENDS ${configured}.gz)
  install(FILES ${configured}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
ferrolin_install_manual_page(ferrolin-node.1 ferrolin-node.1 node)
ferrolin_install_manual_page(ferrolin-kv.1 ferrolin-kv.1 tools)
install(CODE "
  set(FERROLIN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(FERROLIN_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/NodeUnitInstallation.cmake\")" COMPONENT node)

if(FERROLIN_BUILD_GUI)
  install(TARGETS ferrolin Uninstall RUNTIME DESTINATION ${FERROLIN_PROGRAM_DIR} COMPONENT client)
  file(RELATIVE_PATH launcher_to_program /p/${CMAKE_INSTALL_BINDIR} /p/${FERROLIN_PROGRAM_DIR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher.in
                 ${PROJECT_BINARY_DIR}/packaging/launcher/${FERROLIN_PRODUCT_ID} @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/launcher/${FERROLIN_PRODUCT_ID}
          DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  string(TOUPPER ${FERROLIN_PRODUCT_ID} FERROLIN_PRODUCT_ID_UPPER)
  ferrolin_install_manual_page(launcher.1 ${FERROLIN_PRODUCT_ID}.1 client)
  install(FILES ${PROJECT_SOURCE_DIR}/client/resources/404.html
          DESTINATION ${FERROLIN_PROGRAM_DIR} COMPONENT client)
  install(DIRECTORY ${FERROLIN_ICON_THEME}/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor COMPONENT client)
  install(CODE "
    set(FERROLIN_PROGRAM_DIR \"${FERROLIN_PROGRAM_DIR}\")
    set(FERROLIN_LAUNCHER_DIR \"${FERROLIN_LAUNCHER_DIR}\")
    set(FERROLIN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(FERROLIN_PRODUCT_NAME \"${FERROLIN_PRODUCT_NAME}\")
    set(FERROLIN_PRODUCT_ID \"${FERROLIN_PRODUCT_ID}\")
    set(FERROLIN_CLIENT_VERSION \"${FERROLIN_CLIENT_VERSION}\")
    set(FERROLIN_ICON_NAME \"${FERROLIN_ICON_NAME}\")
    set(FERROLIN_ICON_SIZES \"${FERROLIN_ICON_SIZES}\")
    set(FERROLIN_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}\")
    set(FERROLIN_UNINSTALL_ENTRY_TOOL \"$<TARGET_FILE:ferrolin-uninstallentry>\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/ClientInstallation.cmake\")" COMPONENT client)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/FerrolinPackages.cmake)
