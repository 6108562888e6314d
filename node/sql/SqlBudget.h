// TSqlBudget: how many SQL tasks, and how many rows written, one client session may spend in a
// minute, so that statements a client may send cannot fill the database's disk or hold its workers.
// A desktop client sends a handful of statements per sign-in; the defaults are far above that.
//
// The window is a fixed minute from a key's first task in it. Keys are sessions (a signed-in
// connection) or, for tasks signed with the client credentials alone, the peer's address.
//
// Thread contract: any thread. Times are passed in, so that tests need no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ferrolin {

class TSqlBudget {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  // Keys remembered at most; past it the ones whose window ended are forgotten.
  static constexpr std::size_t kMaxKeys = 65536;

  TSqlBudget(int tasksPerMinute, int rowsPerMinute)
      : tasks_per_minute_(tasksPerMinute), rows_per_minute_(rowsPerMinute) {}

  // Counts one task of `key` at `now`; an error text when its budget is spent, else empty.
  std::string Take(const std::string& key, TClock::time_point now);
  // Counts rows that a task of `key` wrote.
  void Wrote(const std::string& key, std::int64_t rows, TClock::time_point now);

 private:
  struct TWindow {
    TClock::time_point Start;
    int Tasks = 0;
    std::int64_t Rows = 0;
  };
  TWindow& WindowOf(const std::string& key, TClock::time_point now);

  const int tasks_per_minute_;
  const int rows_per_minute_;
  std::mutex mutex_;
  std::unordered_map<std::string, TWindow> windows_;
};

}  // namespace ferrolin
