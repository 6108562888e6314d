ferrolin_add_fuzzer(NAME fuzz_packet_cutter
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PacketCutterFuzz.cpp LIBS ferrolin_session)
