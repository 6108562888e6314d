# Nodes on a throwaway PostgreSQL server: the database engine, and several nodes as one service.
# Without the server's programs the tests skip.
if(TARGET ferrolin_node_testing)
  add_library(ferrolin_postgres_testing STATIC ${CMAKE_CURRENT_SOURCE_DIR}/PostgresServer.cpp)
  target_link_libraries(ferrolin_postgres_testing PUBLIC ferrolin_node_testing)

  ferrolin_add_test(NAME PostgresServiceTest LABEL cluster
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PostgresServiceTest.cpp
    LIBS ferrolin_postgres_testing ferrolin_node PkgConfig::LIBPQ)
endif()
if(TARGET ferrolin_postgres_testing)
  # Its one PostgreSQL case skips without the server's programs; the others need none.
  ferrolin_add_test(NAME HostileConnectionTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HostileConnectionTest.cpp
    LIBS ferrolin_postgres_testing PkgConfig::LIBPQ)
  add_dependencies(HostileConnectionTest ferrolin-node)
  ferrolin_add_test(NAME ClusterTest LABEL cluster
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ClusterTest.cpp
    LIBS ferrolin_postgres_testing ferrolin_session ferrolin_node PkgConfig::LIBPQ)
  add_dependencies(ClusterTest ferrolin-node)
  # The SQL tasks against hostile clients, on SQLite and on PostgreSQL.
  ferrolin_add_test(NAME HostileSqlTest LABEL integration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HostileSqlTest.cpp
    LIBS ferrolin_postgres_testing PkgConfig::LIBPQ)
  add_dependencies(HostileSqlTest ferrolin-node ferrolin-kv)
endif()
