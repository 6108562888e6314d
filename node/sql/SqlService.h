// TSqlService: the node's database for the remote SQL tasks (ExecuteSQL runs a command,
// QueryDataset a query), with two engines: TSqliteService (node/sql/SqliteService.h), one SQLite
// file DIR/ferrolin.sqlite (a node alone, the default), and TPostgresService
// (node/sql/PostgresService.h), a PostgreSQL database that the nodes of a cluster share;
// OpenSqlService (node/sql/OpenSqlService.h) opens the one the settings name. Either is created
// with the client's three tables on first open.
//
// Every statement names a database id, which must be the one this node serves, and must be a
// single statement; it is rewritten into the engine's dialect (node/sql/SqlTranslator.h) before it
// runs. Both engines answer a refused statement with the same error codes.
//
// As tasks (node/sql/SqlTasks.cpp), the client credentials run only the statements on the node's
// list (node/sql/StatementAllowlist.h) within a budget a minute (node/sql/SqlBudget.h); operators
// run any statement the engine's sandbox admits. SQL tasks run on workers of their own.
//
// Thread contract: Execute and Query may be called from any thread; calls are serialised inside.
// Interrupt() from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "node/core/SqlResultSet.h"
#include "node/sql/SqlTemplate.h"
#include "node/sql/SqlTranslator.h"

namespace ferrolin {

class TPollLoop;

// What a statement left: success, or the error pair the node sends back enciphered.
struct TSqlOutcome {
  bool Ok = false;
  std::int32_t RecordsAffected = 0;
  std::string ErrorCode;
  std::string ErrorText;
};

// A statement as the engine runs it: in its dialect, and on PostgreSQL also as a template whose
// text literals are parameters (node/sql/SqlTemplate.h), translated the same way, where it has one.
struct TSqlStatement {
  std::string Text;
  std::optional<TSqlTemplate> Template;
};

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

  // ExecuteSQL: a statement that returns no rows; RecordsAffected is the engine's change count
  // (-1 for a query sent as a command).
  TSqlOutcome Execute(const std::string& databaseId, const std::string& sql);
  // QueryDataset: a read-only statement that returns rows.
  TSqlOutcome Query(const std::string& databaseId, const std::string& sql, TSqlResultSet& rows);

  // Ends the running statement and refuses every later one (the node is stopping).
  virtual void Interrupt() = 0;

  // Commands run from the node's poll loop without blocking it, where the database allows.
  using TCommandDone = std::function<void(const TSqlOutcome&)>;
  // Lets the service run commands from `loop`; called on the loop's thread, before it runs.
  // Whether StartCommand may ever start one there.
  virtual bool AttachLoop(TPollLoop&) { return false; }
  // ExecuteSQL from the loop's thread: true when the command was started there (`done` then gets
  // its outcome later, on that thread); false when Execute() must run it, on a worker.
  bool StartCommand(const std::string& databaseId, const std::string& sql, TCommandDone done);

 protected:
  TSqlService(std::string databaseId, TSqlDialect dialect);
  // Runs one translated statement; `rows` is null for a command.
  virtual TSqlOutcome Run(const TSqlStatement& statement, TSqlResultSet* rows) = 0;
  // Whether a command started now could run on the loop at once (asked before it is translated).
  virtual bool LoopIdle() const { return false; }
  // StartCommand's part for one checked, translated command; `done` is taken only on true.
  virtual bool StartTranslated(const TSqlStatement&, TCommandDone&) { return false; }

 private:
  std::optional<TSqlOutcome> CheckStatement(const std::string& databaseId,
                                            const std::string& sql) const;
  TSqlStatement Translated(const std::string& sql) const;

  std::string database_id_;
  TSqlDialect dialect_;
};

}  // namespace ferrolin
