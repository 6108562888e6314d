# ferrolin_add_test(NAME <name> LABEL <unit|integration|gui> SOURCES <files...> LIBS <targets...>
#                   [TIMEOUT <seconds>])
# One GoogleTest executable registered as one ctest entry with its label.
function(ferrolin_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${T_NAME} PRIVATE
    FERROLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" FERROLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_LABEL STREQUAL "gui")
    # Chromium runs as root without its sandbox and without GPU or background traffic. Its own
    # allocations trip ASan's leak and new/delete-size checks, which say nothing about our code
    # (the Qt-free code is leak-checked by the unit and integration tests).
    set_property(TEST ${T_NAME} PROPERTY ENVIRONMENT
      "QTWEBENGINE_DISABLE_SANDBOX=1"
      "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --disable-background-networking --disable-component-update"
      "ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0:abort_on_error=1")
  endif()
endfunction()

# ferrolin_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target plus a short smoke run (label fuzz) when fuzzing is enabled.
function(ferrolin_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT FERROLIN_BUILD_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  # New inputs go to the build tree; the seed corpus in the source tree is only read.
  set(output ${CMAKE_CURRENT_BINARY_DIR}/corpus/${F_NAME})
  file(MAKE_DIRECTORY ${output})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
  if(NOT EXISTS ${corpus})
    set(corpus "")
  endif()
  add_test(NAME ${F_NAME}_smoke
           COMMAND ${F_NAME} -max_total_time=15 -rss_limit_mb=2048 ${output} ${corpus})
  set_tests_properties(${F_NAME}_smoke PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
