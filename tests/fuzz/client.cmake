ferrolin_add_fuzzer(NAME IniFileFuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/IniFileFuzz.cpp
  LIBS ferrolin_platform)
