# Runs at install time, after the client's files are in place: the menu entries and the uninstall
# entry, naming the final paths (without DESTDIR, which only stages them). Both start the launcher,
# which runs the user's own copy of the program folder; each user's uninstall log lies there, made
# by the launcher, since an uninstall from the menu removes that user's copy (the system's files
# are the package manager's, or the administrator's who ran cmake --install).
# Set by the caller: FERROLIN_PROGRAM_DIR, FERROLIN_LAUNCHER_DIR, FERROLIN_BINDIR (relative to the
# prefix),
# FERROLIN_PRODUCT_NAME, FERROLIN_PRODUCT_ID, FERROLIN_CLIENT_VERSION, FERROLIN_ICON_NAME, FERROLIN_ICON_SIZES,
# FERROLIN_PACKAGING_DIR, FERROLIN_UNINSTALL_ENTRY_TOOL.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(program_dir "${prefix}/${FERROLIN_PROGRAM_DIR}")
set(launcher_dir "${prefix}/${FERROLIN_LAUNCHER_DIR}")
set(launcher_program "${prefix}/${FERROLIN_BINDIR}/${FERROLIN_PRODUCT_ID}")
set(stage "$ENV{DESTDIR}")

# The client's menu entry is named after the product.
foreach(launcher client uninstall)
  set(name ${launcher})
  if(launcher STREQUAL "client")
    set(name ${FERROLIN_PRODUCT_ID})
  endif()
  configure_file(${FERROLIN_PACKAGING_DIR}/${launcher}.desktop.in
                 "${stage}${launcher_dir}/${name}.desktop" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${stage}${launcher_dir}/${name}.desktop")
endforeach()

# The machine-wide store is where the uninstaller looks at run time: the one named by
# FERROLIN_REGISTRY_ROOT when that is set, else the system's.
if(DEFINED ENV{FERROLIN_REGISTRY_ROOT} AND NOT "$ENV{FERROLIN_REGISTRY_ROOT}" STREQUAL "")
  set(machine_root "$ENV{FERROLIN_REGISTRY_ROOT}/HKEY_LOCAL_MACHINE")
else()
  set(machine_root "/var/lib/ferrolin/registry")
endif()
execute_process(
  COMMAND ${FERROLIN_UNINSTALL_ENTRY_TOOL} "${stage}${machine_root}" "${FERROLIN_PRODUCT_NAME}"
          "DisplayName=${FERROLIN_PRODUCT_NAME}" "DisplayVersion=${FERROLIN_CLIENT_VERSION}"
          "DisplayIcon=${FERROLIN_ICON_NAME}" "InstallLocation=${program_dir}/"
          "UninstallString=\"${launcher_program}\" --uninstall"
  RESULT_VARIABLE entry_result)
if(NOT entry_result EQUAL 0)
  message(FATAL_ERROR "Cannot write the uninstall entry under ${stage}${machine_root}; install as "
                      "a user who may, or set FERROLIN_REGISTRY_ROOT to a store of your own.")
endif()
