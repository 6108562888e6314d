if(TARGET ferrolin_uninstall_core)
  ferrolin_add_fuzzer(NAME fuzz_uninstall_inputs
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/UninstallInputsFuzz.cpp LIBS ferrolin_uninstall_core)
endif()
