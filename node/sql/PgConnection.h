// Owners of libpq's handles and the few calls the node's PostgreSQL parts share: connecting with a
// bounded wait, running a statement with text parameters, reading its error, and what a client's
// statement came to.
//
// Thread contract: a connection is used by one thread at a time; the functions keep no state.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/sql/SqlService.h"
#include "node/sql/SqlTemplate.h"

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

// Send without waiting, on the extended protocol, where the server itself refuses a second
// statement: a statement as text; a template to prepare as `name` (its parameters' types
// inferred by the server); the prepared statement `name` with `values` as text parameters. False
// when it could not be sent.
bool PgSend(PGconn* conn, const std::string& sql);
bool PgSendPrepare(PGconn* conn, const std::string& name, const TSqlTemplate& templ);
bool PgSendPrepared(PGconn* conn, const std::string& name, const std::vector<std::string>& values);

// The SQLSTATE of a failed result; empty when it has none.
std::string PgSqlState(const PGresult* result);

// The statement succeeded (with or without rows).
bool PgOk(const PGresult* result);

// The server's or the connection's message, on one line.
std::string PgErrorText(PGconn* conn, const PGresult* result);

// A client statement's failed result as the node answers it: its SQLSTATE read into the node's
// error codes. A cancelled statement (57014) was ended by the node when it is `stopping` or the
// statement `timedOut`; otherwise it fails with the server's text.
TSqlOutcome PgStatementFailure(PGconn* conn, const PGresult* result, bool stopping, bool timedOut);

// RecordsAffected of a command's result; -1 for a query sent as a command, which changes nothing
// (as the client's database layer says).
std::int32_t PgRecordsAffected(const PGresult* result);

// A URL with its password (if any) left out, for logs.
std::string PgRedactedUrl(const std::string& url);

// The bytes of a bytea value in text form (`text` as PQgetvalue returns it).
std::string PgBytea(const char* text);

}  // namespace ferrolin
