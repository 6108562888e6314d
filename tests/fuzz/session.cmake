# The cutter is compiled into its fuzzer, so that libFuzzer sees its coverage.
ferrolin_add_fuzzer(NAME fuzz_packet_cutter
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PacketCutterFuzz.cpp
          ${PROJECT_SOURCE_DIR}/middleware/session/PacketFraming.cpp)
