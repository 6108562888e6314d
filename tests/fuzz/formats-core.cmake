# The units under test are compiled into each fuzzer, so that libFuzzer sees their coverage (the
# library's copies are then never pulled from the archive).
set(formats ${PROJECT_SOURCE_DIR}/middleware/formats)
ferrolin_add_fuzzer(NAME fuzz_parcel_load
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ParcelLoadFuzz.cpp
          ${formats}/KvParcel.cpp ${formats}/KvFish.cpp ${formats}/BlowCore.cpp
  LIBS ferrolin_formats)
ferrolin_add_fuzzer(NAME fuzz_wide_envelope
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WideEnvelopeFuzz.cpp ${formats}/KvParcel.cpp
  LIBS ferrolin_formats)
ferrolin_add_fuzzer(NAME fuzz_decrypt_string
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/DecryptStringFuzz.cpp ${formats}/KvFish.cpp
          ${formats}/BlowCore.cpp
  LIBS ferrolin_formats)
ferrolin_add_fuzzer(NAME fuzz_keyed_hex
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/KeyedHexFuzz.cpp ${formats}/KvCommon.cpp
  LIBS ferrolin_formats)
ferrolin_add_fuzzer(NAME fuzz_strict_json
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/StrictJsonFuzz.cpp ${PROJECT_SOURCE_DIR}/tools/StrictJson.cpp
  LIBS ferrolin_formats)
ferrolin_add_fuzzer(NAME fuzz_packet_cutter
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PacketCutterFuzz.cpp ${formats}/PacketFraming.cpp)
