ferrolin_add_fuzzer(NAME fuzz_ini_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/IniFileFuzz.cpp
  LIBS ferrolin_platform)
ferrolin_add_fuzzer(NAME fuzz_http_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HttpReplyFuzz.cpp
  LIBS ferrolin_platform)
