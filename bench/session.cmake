add_executable(SessionBench ${CMAKE_CURRENT_SOURCE_DIR}/SessionBench.cpp)
target_link_libraries(SessionBench PRIVATE ferrolin_scripted_node benchmark::benchmark)
