// TPostgresService: the remote SQL tasks on a PostgreSQL database that the nodes of a cluster
// share (see node/sql/SqlService.h for the tasks and their errors).
//
// The URL's role owns the tables: at open it creates the client's three tables when missing and a
// login role DATABASE_sql that may only SELECT, INSERT and UPDATE them (no temporary tables, no
// other table of the database); its password is kept in a table only the owner reads, so every
// node logs in with the same one. Client statements run on a connection of that role, so the
// server's privileges refuse what SQLite's authorizer refuses on a node alone. Before a statement
// is sent the node checks that it is one statement of an allowed kind and that it calls no
// function that changes the session (set_config) or runs SQL given as text (query_to_xml).
// Queries run on a second connection whose every transaction is read-only (set once when it
// opens; the checks keep a statement from turning that off), so a query costs one round trip. A
// statement that overruns its time budget is cancelled by the node itself, whatever the session's
// settings say. With the node's loop attached, the clients' inserts and updates run on a third
// connection from the loop itself (TPgCommandLink) whenever it is idle.
//
// A statement that has a template (node/sql/SqlTemplate.h) runs as a statement prepared once per
// connection with its literals bound as parameters, so that the server parses and plans the
// clients' few statements once rather than at every sign-in (node/sql/PgStatementCache.h bounds
// how many a connection keeps); a template that does not prepare runs as text, as does a
// prepared query whose tables changed its result's columns.
//
// Results are read row by row, commands' too, and a row or result past the result cap ends the
// statement and its connection; server notices are counted and logged once per statement.
//
// A lost server makes statements fail with kUnavailable; the next statement connects again.
//
// Thread contract: as TSqlService: Execute and Query from any thread, serialised inside;
// Interrupt() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "node/sql/PgConnection.h"
#include "node/sql/PgStatementCache.h"
#include "node/sql/SqlService.h"

namespace ferrolin {

class TPgCommandLink;

class TPostgresService final : public TSqlService {
 public:
  TPostgresService(std::string databaseId, std::chrono::milliseconds timeBudget);
  ~TPostgresService() override;

  // Connects with `url`, makes the tables and the clients' role, and connects as that role.
  // False with `error` set.
  bool Open(const std::string& url, std::string& error);

  void Interrupt() override;
  // After Open().
  bool AttachLoop(TPollLoop& loop) override;

 private:
  TSqlOutcome Run(const TSqlStatement& statement, TSqlResultSet* rows) override;
  bool LoopIdle() const override;
  bool StartTranslated(const TSqlStatement& statement, TCommandDone& done) override;
  bool Connect(std::string& error);
  struct TLink;
  // The prepared statement of `templ` on `link` into `name`, preparing it first when it is new;
  // `name` stays empty when it runs as text. An outcome when the statement ends here.
  std::optional<TSqlOutcome> Prepare(TLink& link, const TSqlTemplate& templ,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::string& name);
  // Reads the answer to what was sent up to its end, keeping the last result; false when the
  // connection was lost or the deadline passed.
  bool Settle(std::chrono::steady_clock::time_point deadline, TPgResult& last);
  // Sends the statement, prepared as `name` or as text when empty, and collects its answer.
  TSqlOutcome RunOnce(const TSqlStatement& statement, const std::string& name, TSqlResultSet* rows,
                      std::chrono::steady_clock::time_point deadline);
  enum class TAwait { Ready, Lost, TooLarge };
  // Waits for the statement's answer, cancelling it at the deadline; TooLarge once the server has
  // sent more than a result may hold.
  TAwait Await(std::chrono::steady_clock::time_point deadline);
  TSqlOutcome Collect(TSqlResultSet* rows, std::chrono::steady_clock::time_point deadline);
  void Cancel();
  void Disconnect();
  // Server notices are counted per statement and logged once after it.
  static void OnNotice(void* self, const PGresult* message);
  void LogNotices();

  // Bytes a row may take on the wire beyond the result cap (its headers).
  static constexpr std::size_t kWireSlack = 1u << 20;

  // A connection of the clients' role, its cancel handle and its prepared statements.
  struct TLink {
    TPgConn Conn;
    PGcancel* Cancel = nullptr;  // guarded by cancel_mutex_
    TPgStatementCache Statements;
  };

  std::chrono::milliseconds time_budget_;
  std::string url_;
  std::string role_;
  std::string password_;
  std::mutex mutex_;         // one statement at a time
  TLink writer_;             // commands
  TLink reader_;             // queries, read-only
  PGconn* conn_ = nullptr;   // the link of the statement that runs
  std::mutex cancel_mutex_;  // guards the links' cancel handles, which Interrupt() uses
  bool timed_out_ = false;
  bool stale_plan_ = false;   // a prepared query's tables changed its result's columns
  std::size_t received_ = 0;  // bytes of the answer since libpq last handed something over
  std::uint64_t seen_ = 0;    // the running connection's bytes received when last looked at
  int notices_ = 0;
  std::string first_notice_;
  std::atomic<bool> interrupted_{false};
  std::unique_ptr<TPgCommandLink> command_link_;
};

}  // namespace ferrolin
