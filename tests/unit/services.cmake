# The node's service units (database, file area, INI plug-in) and the client-side services.
ferrolin_add_test(NAME NodeServicesTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SqlServiceTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/FileAreaTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/IniPluginTest.cpp
          ${PROJECT_SOURCE_DIR}/node/SqlService.cpp
          ${PROJECT_SOURCE_DIR}/node/FileArea.cpp
          ${PROJECT_SOURCE_DIR}/node/IniPlugin.cpp
  LIBS SQLite::SQLite3)
