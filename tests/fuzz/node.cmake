if(TARGET ferrolin_node)
  ferrolin_add_fuzzer(NAME fuzz_translate_sql
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TranslateSqlFuzz.cpp
    LIBS ferrolin_node)
  ferrolin_add_fuzzer(NAME fuzz_metrics_request
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MetricsRequestFuzz.cpp
    LIBS ferrolin_node)
  ferrolin_add_fuzzer(NAME fuzz_task_dispatch
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TaskDispatchFuzz.cpp
    LIBS ferrolin_node)
endif()
