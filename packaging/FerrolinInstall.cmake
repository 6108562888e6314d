# Where `cmake --install` and the packages put things. The node and the tool go on the search path;
# the client gets a program folder of its own, because it keeps its settings, browser cache and
# batches beside its program file, with the uninstaller, the launchers and the icons around it.
include(GNUInstallDirs)

set(FERROLIN_PROGRAM_DIR "lib/${FERROLIN_PRODUCT_ID}" CACHE STRING
    "The client's program folder, relative to the installation prefix")
# Our own subfolder of the menu's, so the uninstaller may delete it as a tree.
set(FERROLIN_LAUNCHER_DIR "${CMAKE_INSTALL_DATADIR}/applications/${FERROLIN_PRODUCT_ID}")

install(TARGETS ferrolin-node RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT node)
install(TARGETS ferrolin-kv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(CODE "
  set(FERROLIN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(FERROLIN_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/NodeUnitInstallation.cmake\")" COMPONENT node)

if(FERROLIN_BUILD_GUI)
  install(TARGETS ferrolin Uninstall RUNTIME DESTINATION ${FERROLIN_PROGRAM_DIR} COMPONENT client)
  install(FILES ${PROJECT_SOURCE_DIR}/client/resources/404.html
          DESTINATION ${FERROLIN_PROGRAM_DIR} COMPONENT client)
  install(DIRECTORY ${FERROLIN_ICON_THEME}/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor COMPONENT client)
  install(CODE "
    set(FERROLIN_PROGRAM_DIR \"${FERROLIN_PROGRAM_DIR}\")
    set(FERROLIN_LAUNCHER_DIR \"${FERROLIN_LAUNCHER_DIR}\")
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
