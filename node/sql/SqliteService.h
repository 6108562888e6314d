// TSqliteService: the SQLite engine of TSqlService, one file DIR/ferrolin.sqlite.
//
// It runs statements sandboxed, as every client holds the credentials that reach them: only
// SELECT, INSERT and UPDATE on the client's three tables with plain functions pass SQLite's
// authorizer (no ATTACH, VACUUM, pragmas, DDL or functions that reach SQLite's internals);
// defensive mode is on; each statement has a time budget, and its values and result a size limit.
// The budget is held by a watchdog thread that interrupts the statement, and by the functions that
// one call of could outlast it (LIKE, INSTR, REPLACE, TRIM with a set), which look at it as they
// go.
//
// Thread contract: as TSqlService's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "node/sql/SqlService.h"

struct sqlite3;

namespace ferrolin {

class TSqliteService final : public TSqlService {
 public:
  explicit TSqliteService(std::string databaseId = "ferrolin",
                          std::chrono::milliseconds timeBudget = std::chrono::seconds(5));
  ~TSqliteService() override;

  // Opens (creating when absent) dataDir/ferrolin.sqlite and its tables. False with `error` set.
  bool Open(const std::string& dataDir, std::string& error);

  void Interrupt() override;

 private:
  TSqlOutcome Run(const TSqlStatement& statement, TSqlResultSet* rows) override;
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

}  // namespace ferrolin
