ferrolin_add_fuzzer(NAME fuzz_parcel_load
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ParcelLoadFuzz.cpp LIBS ferrolin_formats)
ferrolin_add_fuzzer(NAME fuzz_wide_envelope
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WideEnvelopeFuzz.cpp LIBS ferrolin_formats)
ferrolin_add_fuzzer(NAME fuzz_decrypt_string
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/DecryptStringFuzz.cpp LIBS ferrolin_formats)
ferrolin_add_fuzzer(NAME fuzz_keyed_hex
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/KeyedHexFuzz.cpp LIBS ferrolin_formats)
ferrolin_add_fuzzer(NAME fuzz_strict_json
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/StrictJsonFuzz.cpp ${PROJECT_SOURCE_DIR}/tools/StrictJson.cpp
  LIBS ferrolin_formats)
