// TSqlService: the node's database for the remote SQL tasks (107 runs a command, 61 a query),
// with two engines: TSqliteService, one SQLite file DIR/ferrolin.sqlite (a node alone, the
// default), and TPostgresService (node/PostgresService.h), a PostgreSQL database that the nodes of
// a cluster share. Either is created with the client's three tables on first open.
//
// Clients speak the SQL Server dialect; TranslateSql rewrites the few forms they send (getdate(),
// CONVERT to a style-120 date text) so their statements run unchanged on either engine. Every
// statement names a database id, which must be the one this node serves, and must be a single
// statement. Both engines answer a refused statement with the same error codes.
//
// SQLite runs statements sandboxed, as every client holds the credentials that reach them: only
// SELECT, INSERT and UPDATE on the client's three tables with plain functions pass SQLite's
// authorizer (no ATTACH, VACUUM, pragmas, DDL or functions that reach SQLite's internals);
// defensive mode is on; each statement has a time budget, and its values and result a size limit.
// The budget is held by a watchdog thread that interrupts the statement, and by the functions that
// one call of could outlast it (LIKE, INSTR, REPLACE, TRIM with a set), which look at it as they
// go.
//
// As tasks (the end of SqlService.cpp), the client credentials run only the statements on the
// node's list (node/StatementAllowlist.h) within a budget a minute (node/SqlBudget.h); operators
// run any statement the engine's sandbox admits. SQL tasks run on workers of their own.
//
// Thread contract: Execute and Query may be called from any thread; calls are serialised inside.
// Interrupt() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

struct sqlite3;

namespace ferrolin {

class TPollLoop;

// A value of a result row: NULL, integer, real, UTF-8 text or bytes.
struct TSqlBlob {
  std::string Bytes;
  bool operator==(const TSqlBlob&) const = default;
};
using TSqlValue = std::variant<std::monostate, std::int64_t, double, std::string, TSqlBlob>;

struct TSqlColumn {
  std::string Name;
  std::string
      DeclaredType;  // as the table declares it ("DATETIME", "INTEGER"); empty for expressions
};

struct TSqlResultSet {
  std::vector<TSqlColumn> Columns;
  std::vector<std::vector<TSqlValue>> Rows;
};

// What a statement left: success, or the error pair the node sends back enciphered.
struct TSqlOutcome {
  bool Ok = false;
  std::int32_t RecordsAffected = 0;
  std::string ErrorCode;
  std::string ErrorText;
};

enum class TSqlDialect { Sqlite, Postgres };

// Rewrites the SQL Server forms into the engine's; text inside quoted literals and identifiers is
// kept (PostgreSQL gets [name] as "name" in lower case, the case its unquoted names fold to).
std::string TranslateSql(const std::string& sql, TSqlDialect dialect = TSqlDialect::Sqlite);

class TSqlService {
 public:
  // Error codes the node hands back.
  static constexpr const char* kUnknownDatabase = "0910701";
  static constexpr const char* kStatementError = "0910702";
  static constexpr const char* kNotOneStatement = "0910703";
  static constexpr const char* kNotAQuery = "0910704";
  static constexpr const char* kNotAllowed = "0910705";
  static constexpr const char* kOutOfTime = "0910706";
  static constexpr const char* kResultTooLarge = "0910707";
  static constexpr const char* kUnavailable = "0910708";
  // A client session ran more SQL tasks, or wrote more rows, than its budget of a minute.
  static constexpr const char* kOverBudget = "0910709";
  // Longer statements are refused: the clients' are a few hundred bytes, and translating costs more
  // than linear time on hostile input.
  static constexpr std::size_t kMaxStatementSize = 64 * 1024;
  // The largest text or blob a statement may make, and the most bytes of values a query returns.
  static constexpr int kMaxValueSize = 1 << 20;
  static constexpr std::size_t kMaxResultSize = 4u << 20;

  virtual ~TSqlService() = default;
  TSqlService(const TSqlService&) = delete;
  TSqlService& operator=(const TSqlService&) = delete;

  const std::string& DatabaseId() const { return database_id_; }

  // Task 107: a statement that returns no rows; RecordsAffected is the engine's change count
  // (-1 for a query sent as a command).
  TSqlOutcome Execute(const std::string& databaseId, const std::string& sql);
  // Task 61: a read-only statement that returns rows.
  TSqlOutcome Query(const std::string& databaseId, const std::string& sql, TSqlResultSet& rows);

  // Ends the running statement and refuses every later one (the node is stopping).
  virtual void Interrupt() = 0;

  // Commands run from the node's poll loop without blocking it, where the database allows.
  using TCommandDone = std::function<void(const TSqlOutcome&)>;
  // Lets the service run commands from `loop`; called on the loop's thread, before it runs.
  // Whether StartCommand may ever start one there.
  virtual bool AttachLoop(TPollLoop&) { return false; }
  // Task 107 from the loop's thread: true when the command was started there (`done` then gets
  // its outcome later, on that thread); false when Execute() must run it, on a worker.
  bool StartCommand(const std::string& databaseId, const std::string& sql, TCommandDone done);

 protected:
  TSqlService(std::string databaseId, TSqlDialect dialect);
  // Runs one translated statement; `rows` is null for a command.
  virtual TSqlOutcome Run(const std::string& sql, TSqlResultSet* rows) = 0;
  // Whether a command started now could run on the loop at once (asked before it is translated).
  virtual bool LoopIdle() const { return false; }
  // StartCommand's part for one checked, translated command; `done` is taken only on true.
  virtual bool StartTranslated(const std::string&, TCommandDone&) { return false; }

 private:
  std::optional<TSqlOutcome> CheckStatement(const std::string& databaseId,
                                            const std::string& sql) const;

  std::string database_id_;
  TSqlDialect dialect_;
};

class TSqliteService final : public TSqlService {
 public:
  explicit TSqliteService(std::string databaseId = "ferrolin",
                          std::chrono::milliseconds timeBudget = std::chrono::seconds(5));
  ~TSqliteService() override;

  // Opens (creating when absent) dataDir/ferrolin.sqlite and its tables. False with `error` set.
  bool Open(const std::string& dataDir, std::string& error);

  void Interrupt() override;

 private:
  TSqlOutcome Run(const std::string& sql, TSqlResultSet* rows) override;
  TSqlOutcome StepFailure(int rc) const;
  static int Authorize(void* self, int action, const char* a, const char* b, const char* database,
                       const char* trigger);
  bool Admits(int action, const char* a, const char* b, const char* database);
  static int OnProgress(void* self);
  // LIKE, INSTR, REPLACE and TRIM with a set, in versions that end with the statement's budget.
  void AddWatchedFunctions();
  // The watchdog thread: interrupts the statement at its deadline.
  void Watch();
  void SetWatch(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::chrono::milliseconds time_budget_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  // Set while a statement is prepared: whether the authorizer saw what kind of statement it is,
  // and whether it refused anything.
  bool statement_kind_seen_ = false;
  bool denied_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> interrupted_{false};
  // Whether the running statement is out of time, for the watched functions.
  std::function<bool()> out_of_time_;
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  std::optional<std::chrono::steady_clock::time_point> watch_deadline_;
  bool watch_stop_ = false;
  std::thread watchdog_;  // last: it starts once the rest is there
};

// The service a node runs with: PostgreSQL when `databaseUrl` is set, else SQLite in `dataDir`.
// Null with `error` set when it cannot be opened.
std::unique_ptr<TSqlService> OpenSqlService(const std::string& dataDir,
                                            const std::string& databaseUrl,
                                            std::chrono::milliseconds timeBudget,
                                            std::string& error);

}  // namespace ferrolin
