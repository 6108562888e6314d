include(GoogleTest)

# ferrolin_add_test(NAME <name> LABEL <unit|integration|gui> SOURCES <files...> LIBS <targets...>
#                   [TIMEOUT <seconds>] [RESOURCE_LOCK <resources...>]
#                   [PROPERTIES <name> <value>...])
# One GoogleTest executable; each of its tests becomes a ctest entry of its own with the label.
# Tests are listed when ctest runs, not at build time, with time enough for a sanitizer build to
# start the program. RESOURCE_LOCK keeps tests that share something outside their process (the
# client's single-instance lock) from running at once; PROPERTIES (single values only, such as
# FIXTURES_REQUIRED) go to every test of the executable.
function(ferrolin_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${T_NAME} PRIVATE
    FERROLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" FERROLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})

  # List-valued properties do not survive discovery's argument passing: they are set on the
  # discovered tests by a file ctest reads after the listing.
  set(environment "")
  if(T_LABEL STREQUAL "gui")
    # Windows take the display's one input focus when shown, and some tests type through the X
    # server: GUI tests run one at a time (beside the others).
    list(APPEND T_RESOURCE_LOCK ferrolin_x_input)
    # Chromium runs as root without its sandbox and without GPU or background traffic. Its own
    # allocations trip ASan's leak and new/delete-size checks, which say nothing about our code
    # (the Qt-free code is leak-checked by the unit and integration tests).
    set(environment
      "QTWEBENGINE_DISABLE_SANDBOX=1"
      "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --disable-background-networking --disable-component-update"
      "ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0:abort_on_error=1")
  endif()
  if(environment OR T_RESOURCE_LOCK)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
    file(WRITE ${file} "set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES "
                       "ENVIRONMENT [==[${environment}]==] RESOURCE_LOCK [==[${T_RESOURCE_LOCK}]==])\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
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
