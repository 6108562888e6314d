# The node's service units (database, file area, INI plug-in) and the client-side services.
if(TARGET ferrolin_node)
  ferrolin_add_test(NAME NodeServicesTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SqlServiceTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/FileAreaTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/IniPluginTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/RolloutTest.cpp
    LIBS ferrolin_node)
endif()
if(TARGET ferrolin_services)
  ferrolin_add_test(NAME ServicesUnitTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/DBAPoolTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/KvUpgradeTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/ReleaseSignatureTest.cpp
    LIBS ferrolin_services)
endif()
