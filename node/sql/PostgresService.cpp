#include "node/sql/PostgresService.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "node/core/NodeLog.h"
#include "node/sql/PgCommandLink.h"

namespace ferrolin {
namespace {

// Nodes that start together create the tables one after the other.
constexpr const char* kSchema = R"(
SET client_min_messages = warning;
BEGIN;
SELECT pg_advisory_xact_lock(5880);
CREATE TABLE IF NOT EXISTS Table_installation (
  id BIGSERIAL PRIMARY KEY,
  Computer TEXT, installation_time TIMESTAMP(0), ip TEXT, pro TEXT, city TEXT, ver TEXT, oss TEXT,
  tgid TEXT, install_type TEXT, computer_code TEXT, mac TEXT, login_end_time TIMESTAMP(0),
  login_count INTEGER DEFAULT 0, zxf TEXT, update_time TIMESTAMP(0), xzver TEXT);
CREATE INDEX IF NOT EXISTS Table_installation_code ON Table_installation(computer_code);
CREATE TABLE IF NOT EXISTS Table_loginlog (
  id BIGSERIAL PRIMARY KEY, login_timer TIMESTAMP(0), computer_code TEXT);
CREATE INDEX IF NOT EXISTS Table_loginlog_code ON Table_loginlog(computer_code);
CREATE TABLE IF NOT EXISTS Table_updatelog (
  id BIGSERIAL PRIMARY KEY, computer_code TEXT, errtxt TEXT,
  log_time TIMESTAMP(0) DEFAULT LOCALTIMESTAMP(0));
CREATE TABLE IF NOT EXISTS ferrolin_secret (name TEXT PRIMARY KEY, value TEXT NOT NULL);
REVOKE ALL ON ferrolin_secret FROM PUBLIC;
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
DO $$ BEGIN EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database()); END $$;
COMMIT;
)";

// A statement waits this long for the server's answer to a cancel before the connection is given
// up as lost.
constexpr auto kCancelGrace = std::chrono::seconds(5);

// Statement kinds a client may send; other statements that PostgreSQL knows are refused.
constexpr std::string_view kAllowedKinds[] = {"select", "insert", "update", "with", "values", "("};
constexpr std::string_view kRefusedKinds[] = {
    "abort",     "alter",    "analyze", "attach",  "begin",  "call",    "checkpoint",
    "close",     "cluster",  "comment", "commit",  "copy",   "create",  "deallocate",
    "declare",   "delete",   "detach",  "discard", "do",     "drop",    "end",
    "execute",   "explain",  "fetch",   "grant",   "import", "listen",  "load",
    "lock",      "merge",    "move",    "notify",  "pragma", "prepare", "reassign",
    "refresh",   "reindex",  "release", "replace", "reset",  "revoke",  "rollback",
    "savepoint", "security", "set",     "show",    "start",  "table",   "truncate",
    "unlisten",  "vacuum"};
// Functions that change the session for later statements, run SQL given as text, signal other
// sessions or keep server-side objects; names are matched whole, prefixes by their start.
constexpr std::string_view kRefusedFunctions[] = {
    "set_config",    "query_to_xml",        "query_to_xmlschema", "query_to_xml_and_xmlschema",
    "cursor_to_xml", "cursor_to_xmlschema", "pg_notify",          "loread",
    "lowrite"};
constexpr std::string_view kRefusedPrefixes[] = {
    "lo_", "dblink", "pg_advisory", "pg_try_advisory", "pg_terminate", "pg_cancel_backend"};

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool RefusedName(const std::string& name) {
  return std::find(std::begin(kRefusedFunctions), std::end(kRefusedFunctions), name) !=
             std::end(kRefusedFunctions) ||
         std::any_of(std::begin(kRefusedPrefixes), std::end(kRefusedPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// What the node must know of a statement before sending it, read the way PostgreSQL's lexer reads
// it (comments, quoted literals and names, E'' escapes, dollar quotes).
struct TStatementShape {
  std::string FirstWord;
  bool Several = false;
  bool RefusedCall = false;
  bool Returning = false;  // RETURNING: a command that answers with rows
  // Each name as the statement first spells it, by its lower-case form (when asked for).
  std::map<std::string, std::string> Spellings;
};

// Index past a literal or quoted name that opens at `i` with `quote`; doubled quotes stay inside,
// and a backslash escapes the next character when `backslashes`.
std::size_t SkipQuote(const std::string& s, std::size_t i, char quote, bool backslashes) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (backslashes && s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] != quote) continue;
    if (j + 1 < s.size() && s[j + 1] == quote) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

std::size_t SkipBlockComment(const std::string& s, std::size_t i) {
  int depth = 0;
  while (i + 1 < s.size()) {
    if (s[i] == '/' && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

TStatementShape ShapeOf(const std::string& s, bool withSpellings = false) {
  TStatementShape shape;
  bool ended = false;  // a top-level ';' was seen
  auto token = [&](const std::string& word) {
    if (ended) shape.Several = true;
    if (shape.FirstWord.empty()) shape.FirstWord = word;
    if (RefusedName(word)) shape.RefusedCall = true;
    if (word == "returning") shape.Returning = true;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      const std::size_t end = s.find('\n', i);
      i = end == std::string::npos ? s.size() : end;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      i = SkipBlockComment(s, i);
    } else if (c == '\'') {
      token("'");
      i = SkipQuote(s, i, '\'', false);
    } else if (c == '"') {
      const std::size_t end = SkipQuote(s, i, '"', false);
      token(Lower(s.substr(i + 1, end - i >= 2 ? end - i - 2 : 0)));
      i = end;
    } else if (c == '$' && i + 1 < s.size() &&
               !std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      std::size_t close = i + 1;
      while (close < s.size() && IsWordChar(s[close]) && s[close] != '$') ++close;
      if (close >= s.size() || s[close] != '$') {
        token("$");
        ++i;
        continue;
      }
      const std::string tag = s.substr(i, close - i + 1);
      const std::size_t end = s.find(tag, close + 1);
      token("'");
      i = end == std::string::npos ? s.size() : end + tag.size();
    } else if (c == ';') {
      ended = true;
      ++i;
    } else if (IsWordChar(c)) {
      std::size_t end = i;
      while (end < s.size() && IsWordChar(s[end])) ++end;
      const std::string word = Lower(std::string_view(s).substr(i, end - i));
      if (withSpellings) shape.Spellings.emplace(word, s.substr(i, end - i));
      // U&'...' and U&"..." spell characters by number; the clients never send them.
      if (word == "u" && end < s.size() && s[end] == '&') shape.RefusedCall = true;
      token(word);
      if (word == "e" && end < s.size() && s[end] == '\'') {
        i = SkipQuote(s, end, '\'', true);
        continue;
      }
      i = end;
    } else {
      token(std::string(1, c));
      ++i;
    }
  }
  return shape;
}

template <std::size_t N>
bool Listed(const std::string_view (&list)[N], const std::string& word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// A statement the node refuses before sending it, or nothing.
std::optional<TSqlOutcome> Refusal(const TStatementShape& shape) {
  if (shape.FirstWord.empty() || shape.Several) {
    return TSqlOutcome{false, 0, TSqlService::kNotOneStatement,
                       "Exactly one statement is allowed."};
  }
  if (shape.RefusedCall || Listed(kRefusedKinds, shape.FirstWord)) {
    return TSqlOutcome{false, 0, TSqlService::kNotAllowed, "The statement is not allowed."};
  }
  if (!Listed(kAllowedKinds, shape.FirstWord)) {
    return TSqlOutcome{false, 0, TSqlService::kStatementError,
                       "syntax error at or near \"" + shape.FirstWord + "\""};
  }
  return std::nullopt;
}

std::optional<TSqlOutcome> Refusal(const std::string& sql) {
  return Refusal(ShapeOf(sql));
}

// The commands the loop runs: the clients' inserts and updates, which answer with no rows; what
// may send rows back (RETURNING, a query sent as a command) is read on a worker.
bool RunsOnLoop(const std::string& sql) {
  const TStatementShape shape = ShapeOf(sql);
  return !Refusal(shape) && (shape.FirstWord == "insert" || shape.FirstWord == "update") &&
         !shape.Returning;
}

// PostgreSQL folds unquoted names to lower case; SQLite names a result column as the statement
// spells it, or as the table declares it. The recordset keeps SQLite's names.
void RestoreSpelling(TSqlResultSet& rows, const std::string& sql) {
  static const std::map<std::string, std::string> kDeclared{{"computer", "Computer"}};
  const TStatementShape shape = ShapeOf(sql, true);
  for (TSqlColumn& column : rows.Columns) {
    if (const auto it = shape.Spellings.find(column.Name); it != shape.Spellings.end()) {
      column.Name = it->second;
    } else if (const auto declared = kDeclared.find(column.Name); declared != kDeclared.end()) {
      column.Name = declared->second;
    }
  }
}

std::string RandomPassword() {
  unsigned char random[24];
  std::string password;
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
  for (const unsigned char byte : random) {
    password += "0123456789abcdef"[byte >> 4];
    password += "0123456789abcdef"[byte & 15];
  }
  return password;
}

std::string Escaped(PGconn* conn, const std::string& text, bool identifier) {
  char* escaped = identifier ? PQescapeIdentifier(conn, text.c_str(), text.size())
                             : PQescapeLiteral(conn, text.c_str(), text.size());
  if (!escaped) return {};
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}

// Type OIDs of pg_type.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700;

// The declared type the recordset reads a column's kind from, as SQLite would declare it.
std::string DeclaredTypeOf(Oid type) {
  switch (type) {
    case kBool:
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return "INTEGER";
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return "REAL";
    case kBytea:
      return "BLOB";
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      return "DATETIME";
    default:
      return "TEXT";
  }
}

TSqlValue ValueOf(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::monostate{};
  const char* text = PQgetvalue(result, row, column);
  const int length = PQgetlength(result, row, column);
  switch (PQftype(result, column)) {
    case kBool:
      return std::int64_t{text[0] == 't' ? 1 : 0};
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return std::int64_t{std::strtoll(text, nullptr, 10)};
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return std::strtod(text, nullptr);
    case kBytea:
      return TSqlBlob{PgBytea(text)};
    default:
      return std::string(text, static_cast<std::size_t>(length));
  }
}

// Bytes a TCP connection has received since it opened; 0 for other sockets.
std::uint64_t BytesReceived(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return 0;
  }
  return info.tcpi_bytes_received;
}

bool Stale(PGconn* conn) {
  pollfd p{PQsocket(conn), POLLIN, 0};
  return PQstatus(conn) != CONNECTION_OK || p.fd < 0 || poll(&p, 1, 0) != 0;
}

}  // namespace

TPostgresService::TPostgresService(std::string databaseId, std::chrono::milliseconds timeBudget)
    : TSqlService(std::move(databaseId), TSqlDialect::Postgres), time_budget_(timeBudget) {}

TPostgresService::~TPostgresService() {
  Disconnect();
}

bool TPostgresService::Open(const std::string& url, std::string& error) {
  url_ = url;
  TPgConn owner = PgConnect(url, error);
  if (!owner) return false;
  auto fail = [&](const std::string& what, const PGresult* result) {
    error = what + ": " + PgErrorText(owner.get(), result);
    return false;
  };
  if (TPgResult r = PgExec(owner.get(), kSchema); !PgOk(r.get())) {
    return fail("cannot create the tables", r.get());
  }
  TPgResult name = PgExec(owner.get(), "SELECT current_database()");
  if (!PgOk(name.get())) return fail("cannot read the database's name", name.get());
  role_ = std::string(PQgetvalue(name.get(), 0, 0)) + "_sql";
  const std::string role = Escaped(owner.get(), role_, true);
  TPgResult stored = PgExec(owner.get(),
                            "INSERT INTO ferrolin_secret(name, value) VALUES ('sql_password', $1) "
                            "ON CONFLICT (name) DO NOTHING",
                            {RandomPassword()});
  TPgResult secret =
      PgExec(owner.get(), "SELECT value FROM ferrolin_secret WHERE name = 'sql_password'");
  if (!PgOk(stored.get()) || !PgOk(secret.get()) || PQntuples(secret.get()) != 1) {
    return fail("cannot keep the clients' role password", secret.get());
  }
  password_ = PQgetvalue(secret.get(), 0, 0);
  const std::string grants =
      "BEGIN; SELECT pg_advisory_xact_lock(5880);"
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = " +
      Escaped(owner.get(), role_, false) + ") THEN CREATE ROLE " + role +
      " LOGIN NOINHERIT; END IF; END $$;"
      "ALTER ROLE " +
      role + " LOGIN NOINHERIT PASSWORD " + Escaped(owner.get(), password_, false) +
      ";"
      "GRANT SELECT, INSERT, UPDATE ON Table_installation, Table_loginlog, Table_updatelog TO " +
      role +
      ";"
      "GRANT USAGE ON SEQUENCE table_installation_id_seq, table_loginlog_id_seq, "
      "table_updatelog_id_seq TO " +
      role + "; COMMIT;";
  if (TPgResult r = PgExec(owner.get(), grants); !PgOk(r.get())) {
    return fail("cannot make the clients' role " + role_, r.get());
  }
  // A role someone gave more than its tables would carry the clients past the sandbox.
  TPgResult powers = PgExec(owner.get(),
                            "SELECT rolsuper OR rolcreaterole OR rolcreatedb OR rolreplication OR "
                            "rolbypassrls OR EXISTS (SELECT FROM pg_auth_members WHERE member = "
                            "pg_roles.oid) FROM pg_roles WHERE rolname = $1",
                            {role_});
  if (!PgOk(powers.get()) || PQntuples(powers.get()) != 1) {
    return fail("cannot read the clients' role " + role_, powers.get());
  }
  if (PQgetvalue(powers.get(), 0, 0)[0] != 'f') {
    error = "the clients' role " + role_ +
            " may do more than read and write the clients' tables; remove its other rights";
    return false;
  }
  std::lock_guard lock(mutex_);
  return Connect(error);
}

bool TPostgresService::Connect(std::string& error) {
  Disconnect();
  TPgConn writer = PgConnect(url_, error, role_, password_);
  if (!writer) return false;
  TPgConn reader = PgConnect(url_, error, role_, password_);
  if (!reader) return false;
  if (TPgResult r = PgExec(reader.get(), "SET default_transaction_read_only = on");
      !PgOk(r.get())) {
    error = "cannot make the query connection read-only: " + PgErrorText(reader.get(), r.get());
    return false;
  }
  for (PGconn* conn : {writer.get(), reader.get()}) {
    PQsetNoticeReceiver(conn, &TPostgresService::OnNotice, this);
    // A small window keeps the server from sending far ahead of what the node has counted.
    const int window = 256 << 10;
    setsockopt(PQsocket(conn), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  }
  std::lock_guard lock(cancel_mutex_);
  writer_.Cancel = PQgetCancel(writer.get());
  writer_.Conn = std::move(writer);
  reader_.Cancel = PQgetCancel(reader.get());
  reader_.Conn = std::move(reader);
  return true;
}

void TPostgresService::Disconnect() {
  std::lock_guard lock(cancel_mutex_);
  conn_ = nullptr;
  for (TLink* link : {&writer_, &reader_}) {
    if (link->Cancel) PQfreeCancel(link->Cancel);
    link->Cancel = nullptr;
    link->Conn.reset();
    link->Statements.Clear();
  }
}

// Only the link of the running statement has one to cancel; the other ignores the request.
void TPostgresService::Cancel() {
  char error[256];
  std::lock_guard lock(cancel_mutex_);
  for (const TLink* link : {&writer_, &reader_}) {
    if (link->Cancel) PQcancel(link->Cancel, error, sizeof error);
  }
}

void TPostgresService::Interrupt() {
  interrupted_ = true;
  Cancel();
  if (command_link_) command_link_->Interrupt();
}

bool TPostgresService::AttachLoop(TPollLoop& loop) {
  command_link_ = std::make_unique<TPgCommandLink>(loop, url_, role_, password_, time_budget_);
  return true;
}

bool TPostgresService::LoopIdle() const {
  return command_link_ && command_link_->Ready();
}

bool TPostgresService::StartTranslated(const TSqlStatement& statement, TCommandDone& done) {
  return RunsOnLoop(statement.Text) && command_link_->Start(statement, std::move(done));
}

void TPostgresService::OnNotice(void* self, const PGresult* message) {
  auto& service = *static_cast<TPostgresService*>(self);
  service.received_ = 0;  // libpq has read the notice and dropped it
  if (service.notices_++ == 0) {
    service.first_notice_ = PQresultErrorField(message, PG_DIAG_MESSAGE_PRIMARY)
                                ? PQresultErrorField(message, PG_DIAG_MESSAGE_PRIMARY)
                                : "";
  }
}

void TPostgresService::LogNotices() {
  if (notices_ == 0) return;
  NodeLog(TLogLevel::Warning,
          "sql: a statement drew " + std::to_string(notices_) +
              " message(s) from the database server, the first: " + first_notice_.substr(0, 200));
}

bool TPostgresService::Settle(std::chrono::steady_clock::time_point deadline, TPgResult& last) {
  for (;;) {
    if (Await(deadline) != TAwait::Ready) return false;
    TPgResult result(PQgetResult(conn_));
    if (!result) return true;
    last = std::move(result);
  }
}

std::optional<TSqlOutcome> TPostgresService::Prepare(TLink& link, const TSqlTemplate& templ,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::string& name) {
  const TSqlOutcome unreachable{false, 0, kUnavailable, "The database is not reachable."};
  TPgStatementCache& cache = link.Statements;
  for (const std::string& evicted : cache.TakeEvicted()) {
    TPgResult done;
    if (!PgSend(conn_, "DEALLOCATE " + evicted) || !Settle(deadline, done)) return unreachable;
  }
  if (const auto known = cache.Find(templ.Text)) {
    name = known->Name;
    return std::nullopt;
  }
  const std::string fresh = cache.NameFor();
  TPgResult result;
  if (!PgSendPrepare(conn_, fresh, templ) || !Settle(deadline, result)) return unreachable;
  if (PgOk(result.get())) {
    cache.Settle(templ.Text, fresh);
    name = fresh;
    return std::nullopt;
  }
  if (PQstatus(conn_) != CONNECTION_OK) return unreachable;
  // Cancelled (out of time, the node stopping): the statement ends as it would have as text.
  if (PgSqlState(result.get()) == "57014") {
    return PgStatementFailure(conn_, result.get(), interrupted_, timed_out_);
  }
  // Whatever else refuses the template (a literal whose type only its text tells, a syntax
  // error, a missing table) the text meets again, and answers with its own error.
  cache.Settle(templ.Text, {});
  return std::nullopt;
}

TSqlOutcome TPostgresService::RunOnce(const TSqlStatement& statement, const std::string& name,
                                      TSqlResultSet* rows,
                                      std::chrono::steady_clock::time_point deadline) {
  received_ = 0;
  seen_ = BytesReceived(PQsocket(conn_));
  stale_plan_ = false;
  // The extended protocol: the server itself refuses a second statement.
  const bool sent = name.empty() ? PgSend(conn_, statement.Text)
                                 : PgSendPrepared(conn_, name, statement.Template->Values);
  // Row by row, for commands too: the rows of a query sent as a command are read and dropped.
  if (!sent || !PQsetSingleRowMode(conn_)) {
    return {false, 0, kUnavailable, "The database is not reachable."};
  }
  return Collect(rows, deadline);
}

TPostgresService::TAwait TPostgresService::Await(std::chrono::steady_clock::time_point deadline) {
  PGconn* conn = conn_;
  bool cancelled = false;
  while (PQisBusy(conn)) {
    // libpq takes a row in whole before it hands it over: what the server sent since the last row
    // or notice is counted as it arrives, and a row past the result cap is dropped with its
    // connection. (libpq's own read loop may take in more before the count is looked at.)
    if (received_ > kMaxResultSize + kWireSlack) return TAwait::TooLarge;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (cancelled) return TAwait::Lost;
      timed_out_ = true;
      Cancel();
      cancelled = true;
      deadline = now + kCancelGrace;
      continue;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return TAwait::Lost;
    int waiting = 0;
    const bool counted = ioctl(p.fd, FIONREAD, &waiting) == 0;
    if (!PQconsumeInput(conn)) return TAwait::Lost;
    // What the connection has received in all (TCP), else what was waiting before the read.
    if (const std::uint64_t total = BytesReceived(p.fd); total > 0) {
      received_ += total - std::min(total, seen_);
      seen_ = total;
    } else if (counted && waiting > 0) {
      received_ += static_cast<std::size_t>(waiting);
    }
  }
  return TAwait::Ready;
}

TSqlOutcome TPostgresService::Collect(TSqlResultSet* rows,
                                      std::chrono::steady_clock::time_point deadline) {
  TSqlOutcome outcome{true, 0, {}, {}};
  bool failed = false, tooLarge = false, columnsKnown = false;
  std::size_t resultSize = 0;
  for (;;) {
    const TAwait awaited = Await(deadline);
    if (awaited == TAwait::Lost) return {false, 0, kUnavailable, "The database is not reachable."};
    if (awaited == TAwait::TooLarge) return {false, 0, kResultTooLarge, "The result is too large."};
    TPgResult result(PQgetResult(conn_));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      if (!failed) {
        outcome = PgStatementFailure(conn_, result.get(), interrupted_, timed_out_);
        // "cached plan must not change result type"
        stale_plan_ = PgSqlState(result.get()) == "0A000";
      }
      failed = true;
      continue;
    }
    if (failed) continue;
    received_ = 0;
    if (!rows) {
      // A command's rows are dropped as they come, but count against the same cap.
      for (int c = 0; c < PQnfields(result.get()) && PQntuples(result.get()) > 0; ++c) {
        resultSize += 8 + static_cast<std::size_t>(PQgetlength(result.get(), 0, c));
      }
      if (resultSize > kMaxResultSize) {
        return {false, 0, kResultTooLarge, "The result is too large."};
      }
      outcome.RecordsAffected = PgRecordsAffected(result.get());
      continue;
    }
    const int columns = PQnfields(result.get());
    if (status == PGRES_COMMAND_OK || columns == 0) {
      outcome = {false, 0, kNotAQuery, "The statement is not a query."};
      failed = true;
      continue;
    }
    if (!columnsKnown) {
      for (int c = 0; c < columns; ++c) {
        rows->Columns.push_back(
            {PQfname(result.get(), c), DeclaredTypeOf(PQftype(result.get(), c))});
      }
      columnsKnown = true;
    }
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      auto& row = rows->Rows.emplace_back();
      for (int c = 0; c < columns; ++c) {
        resultSize += 8 + static_cast<std::size_t>(PQgetlength(result.get(), r, c));
        row.push_back(ValueOf(result.get(), r, c));
      }
    }
    if (resultSize > kMaxResultSize && !tooLarge) {
      tooLarge = failed = true;
      outcome = {false, 0, kResultTooLarge, "The result is too large."};
      rows->Rows.clear();
      Cancel();
    }
  }
  if (rows && outcome.Ok) outcome.RecordsAffected = static_cast<std::int32_t>(rows->Rows.size());
  if (rows && !outcome.Ok) *rows = {};
  return outcome;
}

TSqlOutcome TPostgresService::Run(const TSqlStatement& statement, TSqlResultSet* rows) {
  if (auto refused = Refusal(statement.Text)) return *refused;
  std::lock_guard lock(mutex_);
  if (interrupted_) return {false, 0, kOutOfTime, "The node is stopping."};
  const TSqlOutcome unreachable{false, 0, kUnavailable, "The database is not reachable."};
  std::string error;
  // An idle connection has nothing to read unless its server ended it (stopped, restarted); a
  // fresh connection meets the server that is back, before the statement is sent.
  TLink& link = rows ? reader_ : writer_;
  if ((!link.Conn || Stale(link.Conn.get())) && !Connect(error)) return unreachable;
  conn_ = link.Conn.get();
  timed_out_ = false;
  notices_ = 0;
  received_ = 0;
  seen_ = BytesReceived(PQsocket(conn_));
  const auto deadline = std::chrono::steady_clock::now() + time_budget_;
  std::string name;
  std::optional<TSqlOutcome> ended;
  if (statement.Template) ended = Prepare(link, *statement.Template, deadline, name);
  // A stop that came while the server was idle after the preparation cancelled nothing there.
  if (!ended && interrupted_) ended = TSqlOutcome{false, 0, kOutOfTime, "The node is stopping."};
  TSqlOutcome outcome = ended ? *ended : RunOnce(statement, name, rows, deadline);
  if (!ended && stale_plan_ && !name.empty()) {
    link.Statements.Forget(statement.Template->Text);
    outcome = RunOnce(statement, {}, rows, deadline);
  }
  LogNotices();
  if (outcome.ErrorCode == kUnavailable || outcome.ErrorCode == kResultTooLarge) {
    // A connection in the middle of a result cannot take the next statement; a new one is made.
    if (outcome.ErrorCode == kResultTooLarge) Cancel();
    Disconnect();
    return outcome;
  }
  if (rows && outcome.Ok) RestoreSpelling(*rows, statement.Text);
  if (PQstatus(conn_) != CONNECTION_OK) {
    Disconnect();
    return unreachable;
  }
  return outcome;
}

}  // namespace ferrolin
