# The uninstaller exists only in builds with the Qt programs.
if(TARGET ferrolin_uninstall_core)
  ferrolin_add_test(NAME UninstallLogTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UninstallLogTest.cpp LIBS ferrolin_uninstall_core)
  ferrolin_add_test(NAME UninstallStepsTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UninstallStepsTest.cpp LIBS ferrolin_uninstall_core)
  ferrolin_add_test(NAME VersionInfoTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/VersionInfoTest.cpp $<TARGET_OBJECTS:ferrolin_uninstall_versioninfo>
    LIBS ferrolin_uninstall_core)
endif()
