# ferrolin-node over loopback, and the client's reconnector and receiver against it.
if(TARGET ferrolin-node)
  add_library(ferrolin_node_testing STATIC ${CMAKE_CURRENT_SOURCE_DIR}/NodeProcess.cpp)
  target_link_libraries(ferrolin_node_testing PUBLIC ferrolin_session ferrolin_formats SQLite::SQLite3)
  target_include_directories(ferrolin_node_testing PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(ferrolin_node_testing PRIVATE
    FERROLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")

  ferrolin_add_test(NAME NodeTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/NodeTest.cpp LIBS ferrolin_node_testing)
  add_dependencies(NodeTest ferrolin-node)
  ferrolin_add_test(NAME NodeStartTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/NodeStartTest.cpp LIBS ferrolin_node_testing)
  add_dependencies(NodeStartTest ferrolin-node)
  ferrolin_add_test(NAME HostileClientTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HostileClientTest.cpp LIBS ferrolin_node_testing)
  add_dependencies(HostileClientTest ferrolin-node)
endif()

# The client's side of the session against the node.
foreach(test ReconnectorTest PushedNoticeTest)
  ferrolin_add_test(NAME ${test} LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${test}.cpp LIBS ferrolin_node_testing ferrolin_session)
  add_dependencies(${test} ferrolin-node)
endforeach()
if(TARGET ferrolin-kv)
  ferrolin_add_test(NAME KvListenTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/KvListenTest.cpp LIBS ferrolin_node_testing)
  add_dependencies(KvListenTest ferrolin-node ferrolin-kv)
endif()
