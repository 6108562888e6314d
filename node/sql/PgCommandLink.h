// TPgCommandLink: a connection of the clients' role on which the node's poll loop runs client
// commands itself, with libpq's non-blocking calls. The loop sends the statement, watches the
// connection's socket beside the clients' and answers when PostgreSQL does, so a command costs no
// hand-off to a worker thread and back.
//
// A command with a template runs as a statement the link prepared (as TPostgresService's do; the
// link keeps its own cache, node/sql/PgStatementCache.h): the first command of a template sends
// its preparation, and the command follows when the server has answered it.
//
// One command at a time. Ready() says whether the link takes one now (connected, idle, the node not
// stopping); when it does not, the caller runs the command on a worker as before. The connection is
// made by a thread of the link's own, so that the loop never waits for a server: at start, and
// again after a loss, retrying every second until the server is back. The time budget is the
// server's statement_timeout, set when the connection opens (the statement checks keep clients
// from changing it); a server that stays silent for the budget and a grace beyond is given up as
// lost.
//
// Thread contract: the loop thread (until the loop runs, the thread that owns it), except
// Interrupt(), from any thread. Destroy the link only once its loop no longer runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "node/core/PollLoop.h"
#include "node/sql/PgConnection.h"
#include "node/sql/PgStatementCache.h"
#include "node/sql/SqlService.h"

namespace ferrolin {

class TPgCommandLink {
 public:
  using TDone = std::function<void(const TSqlOutcome&)>;

  // Starts connecting at once, as `role` with `password`. A server that has not answered a
  // command within its budget and `silenceGrace` more is given up as lost.
  TPgCommandLink(TPollLoop& loop, std::string url, std::string role, std::string password,
                 std::chrono::milliseconds timeBudget,
                 std::chrono::milliseconds silenceGrace = std::chrono::seconds(5));
  ~TPgCommandLink();
  TPgCommandLink(const TPgCommandLink&) = delete;
  TPgCommandLink& operator=(const TPgCommandLink&) = delete;

  bool Ready() const { return conn_ && !running_ && !interrupted_; }
  // Sends `statement` (checked and translated); `done` gets its outcome later, on the loop
  // thread. Only when Ready(). False when the connection failed at sending: nothing was run, and
  // the link connects again.
  bool Start(const TSqlStatement& statement, TDone done);
  // The node is stopping: cancels the running command, which ends with "The node is stopping.";
  // the link takes no more.
  void Interrupt();

 private:
  // What the link sends for a command, one after the other, each once the server has answered
  // the one before.
  enum class TStep { Deallocate, Prepare, Execute };
  struct TSend {
    TStep Step;
    std::string Name;
  };

  void RunConnector();
  // Sends the next step of the running command; false when the connection failed.
  bool SendNext();
  // The current step's answer is complete.
  void StepDone();
  void AdoptConnection();
  void OnEvents(std::uint32_t events);
  void Flush();
  // Whether the loop also waits for room to send (a statement not yet handed over whole).
  void WatchWrites(bool wanted);
  void ReadResults();
  void Take(const PGresult* result);
  void Finish(const TSqlOutcome& outcome);
  // The connection is gone: a running command fails, and the connector makes a new one.
  void Lose();
  void Drop();
  void ArmDeadline(std::chrono::milliseconds after);

  TPollLoop& loop_;
  const std::string url_, role_, password_;
  const std::chrono::milliseconds time_budget_;
  const std::chrono::milliseconds silence_grace_;

  TPgConn conn_;
  int fd_ = -1;
  bool want_write_ = false;
  int deadline_ = -1;  // timerfd: the running command may have been silent too long
  bool deadline_armed_ = false;
  std::chrono::steady_clock::time_point silent_after_;
  bool running_ = false;
  bool failed_ = false;
  TSqlStatement statement_;         // the running command
  std::string prepared_;            // the name it runs under; empty: as text
  std::deque<TSend> steps_;         // what is still to send for it
  TSend step_{TStep::Execute, {}};  // what was sent last
  std::string step_state_;          // the SQLSTATE a step other than the command's ended with
  TPgStatementCache statements_;
  TSqlOutcome outcome_;
  TDone done_;
  std::atomic<bool> interrupted_{false};
  std::mutex cancel_mutex_;
  PGcancel* cancel_ = nullptr;  // guarded by cancel_mutex_

  // Work posted to the loop runs only while the link exists.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::mutex connector_mutex_;
  std::condition_variable connector_wake_;
  bool wanted_ = true;     // the loop needs a connection
  bool stopping_ = false;  // the link is being destroyed
  TPgConn made_;           // made by the connector, not yet adopted by the loop
  std::thread connector_;
};

}  // namespace ferrolin
