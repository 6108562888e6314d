// TSqlService: the node's database for the remote SQL tasks (107 runs a command, 61 a query).
//
// One SQLite file, DIR/ferrolin.sqlite, created with the client's three tables on first open.
// Clients speak the SQL Server dialect; TranslateSql rewrites the few forms they send (getdate(),
// CONVERT to a style-120 date text) so their statements run unchanged. Every statement names a
// database id, which must be the one this node serves, and must be a single statement.
//
// Statements run sandboxed, as every client holds the credentials that reach them: only SELECT,
// INSERT and UPDATE on the client's three tables with plain functions pass SQLite's authorizer
// (no ATTACH, VACUUM, pragmas, DDL or functions that reach SQLite's internals); defensive mode is
// on; each statement has a time budget, and its values and result a size limit.
//
// Thread contract: Execute and Query may be called from any thread; calls are serialised inside.
// Interrupt() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace ferrolin {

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

// Rewrites the SQL Server forms into SQLite ones; text inside quoted literals and identifiers is
// kept.
std::string TranslateSql(const std::string& sql);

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
  // Longer statements are refused: the clients' are a few hundred bytes, and translating costs more
  // than linear time on hostile input.
  static constexpr std::size_t kMaxStatementSize = 64 * 1024;
  // The largest text or blob a statement may make, and the most bytes of values a query returns.
  static constexpr int kMaxValueSize = 1 << 20;
  static constexpr std::size_t kMaxResultSize = 4u << 20;

  explicit TSqlService(std::string databaseId = "ferrolin",
                       std::chrono::milliseconds timeBudget = std::chrono::seconds(5));
  ~TSqlService();
  TSqlService(const TSqlService&) = delete;
  TSqlService& operator=(const TSqlService&) = delete;

  // Opens (creating when absent) dataDir/ferrolin.sqlite and its tables. False with `error` set.
  bool Open(const std::string& dataDir, std::string& error);
  const std::string& DatabaseId() const { return database_id_; }

  // Task 107: a statement that returns no rows; RecordsAffected is SQLite's change count.
  TSqlOutcome Execute(const std::string& databaseId, const std::string& sql);
  // Task 61: a read-only statement that returns rows.
  TSqlOutcome Query(const std::string& databaseId, const std::string& sql, TSqlResultSet& rows);

  // Ends the running statement and refuses every later one (the node is stopping).
  void Interrupt();

 private:
  std::optional<TSqlOutcome> CheckDatabase(const std::string& databaseId) const;
  TSqlOutcome Run(const std::string& sql, TSqlResultSet* rows);
  TSqlOutcome StepFailure(int rc) const;
  static int Authorize(void* self, int action, const char* a, const char* b, const char* database,
                       const char* trigger);
  bool Admits(int action, const char* a, const char* b, const char* database);
  static int OnProgress(void* self);

  std::string database_id_;
  std::chrono::milliseconds time_budget_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  // Set while a statement is prepared: whether the authorizer saw what kind of statement it is,
  // and whether it refused anything.
  bool statement_kind_seen_ = false;
  bool denied_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace ferrolin
