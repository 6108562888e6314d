// TSqlService: the node's database for the remote SQL tasks (107 runs a command, 61 a query).
//
// One SQLite file, DIR/ferrolin.sqlite, created with the client's three tables on first open.
// Clients speak the SQL Server dialect; TranslateSql rewrites the few forms they send (getdate(),
// CONVERT to a style-120 date text) so their statements run unchanged. Every statement names a
// database id, which must be the one this node serves, and must be a single statement.
//
// Thread contract: Execute and Query may be called from any thread; calls are serialised inside.
#pragma once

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
  // Longer statements are refused: the clients' are a few hundred bytes, and translating costs more
  // than linear time on hostile input.
  static constexpr std::size_t kMaxStatementSize = 64 * 1024;

  explicit TSqlService(std::string databaseId = "ferrolin");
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

 private:
  std::optional<TSqlOutcome> CheckDatabase(const std::string& databaseId) const;
  TSqlOutcome Run(const std::string& sql, TSqlResultSet* rows);

  std::string database_id_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace ferrolin
