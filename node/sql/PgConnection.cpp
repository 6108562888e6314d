#include "node/sql/PgConnection.h"

#include <cstdlib>
#include <string_view>

#include "node/core/NodeLog.h"
#include "node/metrics/NodeMetrics.h"

namespace ferrolin {
namespace {

// A node must not hang at start or on a lost server; loopback and LAN connects take milliseconds.
constexpr const char* kConnectTimeoutSeconds = "5";

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// What a connection's server says beside its answers: warnings are logged, notices (which a
// function may raise by the thousand) dropped; the SQL service counts them on its own connections.
void OnServerMessage(void*, const PGresult* message) {
  const char* severity = PQresultErrorField(message, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity || std::string_view(severity) != "WARNING") return;
  NodeLog(TLogLevel::Warning, "database: " + OneLine(PQresultErrorMessage(message)).substr(0, 300));
}

}  // namespace

TPgConn PgConnect(const std::string& url, std::string& error, const std::string& user,
                  const std::string& password) {
  // Later keywords override what the URL says; the time-out comes first so the URL may set its own.
  // A server that stops answering (a lost host, no reset) is noticed within seconds too, so that
  // no thread of the node waits on it for good.
  // Texts are UTF-8 whatever the database keeps, and a backslash in a literal is a backslash, as
  // the node's statement checks read it.
  std::vector<const char*> keys{"connect_timeout",  "keepalives_idle",  "keepalives_interval",
                                "keepalives_count", "tcp_user_timeout", "dbname",
                                "application_name", "client_encoding",  "options"};
  // Every statement has a deadline, and so has every wait for a lock, whoever holds it: the node's
  // own statements (start, push, publish, the cluster's) fail rather than hang. The clients'
  // statements also have the node's shorter budget.
  std::vector<const char*> values{kConnectTimeoutSeconds,
                                  "5",
                                  "2",
                                  "3",
                                  "10000",
                                  url.c_str(),
                                  "ferrolin-node",
                                  "UTF8",
                                  "-c standard_conforming_strings=on -c lock_timeout=5s "
                                  "-c statement_timeout=60s"};
  if (!user.empty()) {
    keys.insert(keys.end(), {"user", "password"});
    values.insert(values.end(), {user.c_str(), password.c_str()});
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  TPgConn conn(PQconnectdbParams(keys.data(), values.data(), 1));
  if (!conn) {
    error = "out of memory connecting to the database";
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    NodeMetrics().DatabaseError();
    error = "cannot connect to the database " + PgRedactedUrl(url) + ": " +
            OneLine(PQerrorMessage(conn.get()));
    return nullptr;
  }
  PQsetNoticeReceiver(conn.get(), &OnServerMessage, nullptr);
  return conn;
}

TPgResult PgExec(PGconn* conn, const std::string& sql, const std::vector<TPgParam>& params) {
  if (params.empty()) return TPgResult(PQexec(conn, sql.c_str()));
  std::vector<const char*> values;
  for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
  return TPgResult(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, 0));
}

bool PgSend(PGconn* conn, const std::string& sql) {
  return PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

bool PgSendPrepare(PGconn* conn, const std::string& name, const TSqlTemplate& templ) {
  return PQsendPrepare(conn, name.c_str(), templ.Text.c_str(),
                       static_cast<int>(templ.Values.size()), nullptr) == 1;
}

bool PgSendPrepared(PGconn* conn, const std::string& name, const std::vector<std::string>& values) {
  std::vector<const char*> texts;
  texts.reserve(values.size());
  for (const std::string& value : values) texts.push_back(value.c_str());
  return PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(texts.size()), texts.data(),
                             nullptr, nullptr, 0) == 1;
}

std::string PgSqlState(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

bool PgOk(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string PgErrorText(PGconn* conn, const PGresult* result) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary) return OneLine(primary);
  return OneLine(PQerrorMessage(conn));
}

TSqlOutcome PgStatementFailure(PGconn* conn, const PGresult* result, bool stopping, bool timedOut) {
  if (PQstatus(conn) != CONNECTION_OK) {
    NodeMetrics().DatabaseError();
    return {false, 0, TSqlService::kUnavailable, "The database is not reachable."};
  }
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const std::string code = state ? state : "";
  if (code == "42501") return {false, 0, TSqlService::kNotAllowed, "The statement is not allowed."};
  if (code == "57014") {
    if (stopping) return {false, 0, TSqlService::kOutOfTime, "The node is stopping."};
    if (timedOut) return {false, 0, TSqlService::kOutOfTime, "The statement ran out of time."};
  }
  if (code == "25006") return {false, 0, TSqlService::kNotAQuery, "The statement is not a query."};
  const std::string text = PgErrorText(conn, result);
  if (code == "42601" && text.find("multiple commands") != std::string::npos) {
    return {false, 0, TSqlService::kNotOneStatement, "Exactly one statement is allowed."};
  }
  return {false, 0, TSqlService::kStatementError, text};
}

std::int32_t PgRecordsAffected(const PGresult* result) {
  if (std::string_view(PQcmdStatus(const_cast<PGresult*>(result))).starts_with("SELECT")) return -1;
  return std::atoi(PQcmdTuples(const_cast<PGresult*>(result)));
}

std::string PgRedactedUrl(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos || at < scheme) return url;
  const std::size_t colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":***" + url.substr(at);
}

std::string PgBytea(const char* text) {
  std::size_t size = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
  std::string out(reinterpret_cast<const char*>(bytes), bytes ? size : 0);
  PQfreemem(bytes);
  return out;
}

}  // namespace ferrolin
