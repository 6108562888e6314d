if(TARGET Uninstall)
  ferrolin_add_test(NAME UninstallWindowTest LABEL gui
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UninstallWindowTest.cpp $<TARGET_OBJECTS:ferrolin_uninstall_versioninfo>
    LIBS ferrolin_uninstall_ui Qt6::Test)
  add_dependencies(UninstallWindowTest Uninstall)
endif()
