add_executable(CodecsBench ${CMAKE_CURRENT_SOURCE_DIR}/CodecsBench.cpp)
target_link_libraries(CodecsBench PRIVATE ferrolin_formats ferrolin_bench_figures)
target_include_directories(CodecsBench PRIVATE ${PROJECT_SOURCE_DIR})
