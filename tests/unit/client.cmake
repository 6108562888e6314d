ferrolin_add_test(NAME IniFileTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/IniFileTest.cpp LIBS ferrolin_platform)
# The cleanup routines are Qt-free: built here from their source, without the client library.
ferrolin_add_test(NAME CleanupTest LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/CleanupTest.cpp ${PROJECT_SOURCE_DIR}/client/Cleanup.cpp
  LIBS ferrolin_platform)
if(TARGET ferrolin_client)
  ferrolin_add_test(NAME QtMessageLoopTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/QtMessageLoopTest.cpp LIBS ferrolin_client)
  # The settings readers need Qt's texts only: built here from their source.
  ferrolin_add_test(NAME ClientSettingsTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ClientSettingsTest.cpp ${PROJECT_SOURCE_DIR}/client/ClientSettings.cpp
    LIBS ferrolin_platform Qt6::Core)
  target_compile_definitions(ClientSettingsTest PRIVATE
    FERROLIN_CLIENT_VERSION=${FERROLIN_CLIENT_VERSION} FERROLIN_PRODUCT_NAME="${FERROLIN_PRODUCT_NAME}")
  ferrolin_add_test(NAME ComputerCodeTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ComputerCodeTest.cpp ${PROJECT_SOURCE_DIR}/client/ComputerCode.cpp
    LIBS ferrolin_platform Qt6::Core)
  target_compile_definitions(ComputerCodeTest PRIVATE
    FERROLIN_CLIENT_VERSION=${FERROLIN_CLIENT_VERSION} FERROLIN_PRODUCT_NAME="${FERROLIN_PRODUCT_NAME}")
endif()
if(TARGET ferrolin_client)
  # The machine facts need nothing of Qt but its texts: built here from their source.
  ferrolin_add_test(NAME MachineFactsTest LABEL unit
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MachineFactsTest.cpp
            ${PROJECT_SOURCE_DIR}/client/MachineFacts.cpp
    LIBS ferrolin_formats Qt6::Core)
endif()
