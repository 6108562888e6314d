// Owners of libpq's handles and the few calls the node's PostgreSQL parts share: connecting with a
// bounded wait, running a statement with text parameters, reading its error.
//
// Thread contract: a connection is used by one thread at a time; the functions keep no state.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrolin {

struct TPgConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct TPgResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using TPgConn = std::unique_ptr<PGconn, TPgConnCloser>;
using TPgResult = std::unique_ptr<PGresult, TPgResultClearer>;
// A text parameter; nullopt is NULL.
using TPgParam = std::optional<std::string>;

// Connects to `url` (postgresql://...), as `user` with `password` instead of the URL's when given;
// waits at most a few seconds. Null with `error` set when the server cannot be reached or refuses.
TPgConn PgConnect(const std::string& url, std::string& error, const std::string& user = {},
                  const std::string& password = {});

// Runs one statement (several only without parameters). Never null.
TPgResult PgExec(PGconn* conn, const std::string& sql, const std::vector<TPgParam>& params = {});

// The statement succeeded (with or without rows).
bool PgOk(const PGresult* result);

// The server's or the connection's message, on one line.
std::string PgErrorText(PGconn* conn, const PGresult* result);

// A URL with its password (if any) left out, for logs.
std::string PgRedactedUrl(const std::string& url);

// The bytes of a bytea value in text form (`text` as PQgetvalue returns it).
std::string PgBytea(const char* text);

}  // namespace ferrolin
