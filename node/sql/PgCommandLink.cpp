/*
 * Runs one SQL command at a time over a nonblocking libpq connection owned by the poll loop. A
 * connector thread makes connections (blocking connect, then statement_timeout set to the time
 * budget), and posts each to the loop, which adopts it. Start queues steps (deallocate evicted
 * statements, prepare an unknown template, execute), sent one after another, and ReadResults moves
 * to the next step at the end of each step's results. A timerfd loses the connection once a
 * command outlives budget plus grace, and Lose drops it, asks the connector for another and
 * finishes the running command as unreachable. connector_mutex_ guards wanted_, stopping_ and
 * made_; cancel_mutex_ guards cancel_ for Interrupt from other threads.
 */
#include "node/sql/PgCommandLink.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "node/metrics/NodeMetrics.h"

namespace ferrolin {
namespace {

constexpr auto kReconnectPause = std::chrono::seconds(1);

const TSqlOutcome kUnreachable{false, 0, TSqlService::kUnavailable,
                               "The database is not reachable."};

}  // namespace

TPgCommandLink::TPgCommandLink(TPollLoop& loop, std::string url, std::string role,
                               std::string password, std::chrono::milliseconds timeBudget,
                               std::chrono::milliseconds silenceGrace)
    : loop_(loop),
      url_(std::move(url)),
      role_(std::move(role)),
      password_(std::move(password)),
      time_budget_(timeBudget),
      silence_grace_(silenceGrace) {
  deadline_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  loop_.Add(deadline_, EPOLLIN, [this](std::uint32_t) {
    std::uint64_t expirations;
    while (read(deadline_, &expirations, sizeof expirations) > 0) {
    }
    deadline_armed_ = false;
    if (!running_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= silent_after_) return Lose();
    // Re-arms for what remains, rounded up so it never fires early: budget 5 s and grace 2 s, a
    // timer armed 3 s before this command fires 4 s into it and re-arms for 3000 ms.
    ArmDeadline(std::chrono::ceil<std::chrono::milliseconds>(silent_after_ - now));
  });
  connector_ = std::thread([this] { RunConnector(); });
}

TPgCommandLink::~TPgCommandLink() {
  {
    std::lock_guard lock(connector_mutex_);
    stopping_ = true;
  }
  connector_wake_.notify_all();
  // The connector is joined first so nothing writes made_ afterwards; an adoption already posted
  // runs only while alive_ still has an owner.
  connector_.join();
  // The loop no longer runs: its descriptors go with the link, unregistered.
  std::lock_guard lock(cancel_mutex_);
  if (cancel_) PQfreeCancel(cancel_);
  conn_.reset();
  close(deadline_);
}

void TPgCommandLink::RunConnector() {
  std::unique_lock lock(connector_mutex_);
  for (;;) {
    // Sleeps until the loop asks for a connection (wanted_) or the link stops.
    connector_wake_.wait(lock, [this] { return stopping_ || wanted_; });
    if (stopping_) return;
    lock.unlock();
    std::string error;
    TPgConn conn = PgConnect(url_, error, role_, password_);
    if (conn &&
        !PgOk(PgExec(conn.get(), "SET statement_timeout = " + std::to_string(time_budget_.count()))
                  .get())) {
      conn.reset();
    }
    lock.lock();
    if (stopping_) return;
    if (!conn) {
      // After a failed attempt wanted_ stays set, so the loop retries after the pause unless
      // stopping.
      connector_wake_.wait_for(lock, kReconnectPause, [this] { return stopping_; });
      continue;
    }
    // wanted_ is cleared only once a connection is handed over.
    wanted_ = false;
    made_ = std::move(conn);
    loop_.Post([this, alive = std::weak_ptr<int>(alive_)] {
      if (alive.lock()) AdoptConnection();
    });
  }
}

void TPgCommandLink::AdoptConnection() {
  TPgConn conn;
  {
    std::lock_guard lock(connector_mutex_);
    conn = std::move(made_);
  }
  // A connection arriving when one is already adopted is freed when conn goes out of scope.
  if (!conn || conn_) return;
  if (PQsetnonblocking(conn.get(), 1) != 0) return Lose();
  {
    std::lock_guard lock(cancel_mutex_);
    // Interrupt may read cancel_ from another thread, hence the lock.
    cancel_ = PQgetCancel(conn.get());
  }
  fd_ = PQsocket(conn.get());
  conn_ = std::move(conn);
  want_write_ = false;
  loop_.Add(fd_, EPOLLIN, [this](std::uint32_t events) { OnEvents(events); });
}

bool TPgCommandLink::Start(const TSqlStatement& statement, TDone done) {
  statement_ = statement;
  prepared_.clear();
  steps_.clear();
  // Statements evicted from the cache are deallocated on the server before the command itself
  // runs.
  for (std::string& evicted : statements_.TakeEvicted()) {
    steps_.push_back({TStep::Deallocate, std::move(evicted)});
  }
  if (statement_.Template) {
    if (const auto known = statements_.Find(statement_.Template->Text)) {
      // An already prepared template executes by name with its values, with no prepare step.
      prepared_ = known->Name;
    } else {
      steps_.push_back({TStep::Prepare, statements_.NameFor()});
    }
  }
  steps_.push_back({TStep::Execute, {}});
  // Failing here, nothing reached the server, so nothing ran: `done` is not called, and the
  // caller may run the command elsewhere.
  if (!SendNext()) {
    Lose();
    return false;
  }
  // The command counts as running only once its first step is on the wire.
  running_ = true;
  failed_ = false;
  outcome_ = {true, 0, {}, {}};
  done_ = std::move(done);
  // The timer is left running between commands: when it fires it looks at the current one.
  silent_after_ = std::chrono::steady_clock::now() + time_budget_ + silence_grace_;
  if (!deadline_armed_) ArmDeadline(time_budget_ + silence_grace_);
  return true;
}

bool TPgCommandLink::SendNext() {
  // Execute is always the last step and StepDone finishes on it instead of sending, so steps_ is
  // never empty here.
  step_ = std::move(steps_.front());
  steps_.pop_front();
  step_state_.clear();
  PGconn* conn = conn_.get();
  bool sent = false;
  switch (step_.Step) {
    case TStep::Deallocate:
      sent = PgSend(conn, "DEALLOCATE " + step_.Name);
      break;
    case TStep::Prepare:
      sent = PgSendPrepare(conn, step_.Name, *statement_.Template);
      break;
    case TStep::Execute:
      sent = prepared_.empty() ? PgSend(conn, statement_.Text)
                               : PgSendPrepared(conn, prepared_, statement_.Template->Values);
      break;
  }
  const int pending = sent ? PQflush(conn) : -1;
  if (pending < 0) return false;
  // PQflush returns 1 when output is still pending, which turns on write events until a later
  // flush returns 0.
  WatchWrites(pending == 1);
  return true;
}

void TPgCommandLink::StepDone() {
  if (step_.Step == TStep::Execute) return Finish(outcome_);
  // A stop that came while the server was idle between two steps cancelled nothing there.
  if (interrupted_) return Finish({false, 0, TSqlService::kOutOfTime, "The node is stopping."});
  if (step_.Step == TStep::Prepare) {
    // Out of time: the command ends as it would have as text.
    if (step_state_ == "57014") {
      return Finish({false, 0, TSqlService::kOutOfTime, "The statement ran out of time."});
    }
    // A template that does not prepare runs as text, which answers with its own error.
    if (step_state_.empty()) prepared_ = step_.Name;
    statements_.Settle(statement_.Template->Text, prepared_);
  }
  if (!SendNext()) Lose();
}

void TPgCommandLink::Interrupt() {
  // Set before the cancel so Take reports the cancelled command as interrupted; the cancel error
  // text is not used.
  interrupted_ = true;
  char error[256];
  std::lock_guard lock(cancel_mutex_);
  if (cancel_) PQcancel(cancel_, error, sizeof error);
}

void TPgCommandLink::Flush() {
  const int pending = PQflush(conn_.get());
  if (pending < 0) return Lose();
  WatchWrites(pending == 1);
}

void TPgCommandLink::WatchWrites(bool wanted) {
  if (wanted == want_write_) return;
  want_write_ = wanted;
  loop_.Modify(fd_, wanted ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

void TPgCommandLink::OnEvents(std::uint32_t events) {
  if (events & EPOLLOUT) {
    Flush();
    // Flush may have lost the connection.
    if (!conn_) return;
  }
  if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
  if (!PQconsumeInput(conn_.get())) return Lose();
  ReadResults();
}

void TPgCommandLink::ReadResults() {
  // A null result ends one step; the next step's results may already be buffered, hence continue.
  while (!PQisBusy(conn_.get())) {
    TPgResult result(PQgetResult(conn_.get()));
    if (!result) {
      // An idle connection has nothing to read unless its server ended it.
      if (PQstatus(conn_.get()) != CONNECTION_OK) return Lose();
      if (!running_) return;
      StepDone();
      if (!conn_ || !running_) return;
      continue;
    }
    if (!running_) continue;
    if (step_.Step == TStep::Execute) {
      Take(result.get());
    } else if (!PgOk(result.get())) {
      step_state_ = PgSqlState(result.get());
      // A failure without SQLSTATE gets "?" so StepDone tells it apart from success.
      if (step_state_.empty()) step_state_ = "?";
    }
  }
}

void TPgCommandLink::Take(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  // The first failing result is kept and later ones ignored; successes overwrite the count, so the
  // last one stands.
  if (failed_) return;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE) {
    outcome_.RecordsAffected = PgRecordsAffected(result);
    return;
  }
  // Nothing but the server's statement_timeout or the node's own Interrupt() cancels a command.
  outcome_ = PgStatementFailure(conn_.get(), result, interrupted_, true);
  failed_ = true;
}

void TPgCommandLink::Finish(const TSqlOutcome& outcome) {
  running_ = false;
  TDone done = std::move(done_);
  // done_ is cleared before the call so that `done` may Start the next command.
  done_ = nullptr;
  done(outcome);
}

void TPgCommandLink::Lose() {
  NodeMetrics().DatabaseError();
  Drop();
  {
    std::lock_guard lock(connector_mutex_);
    wanted_ = true;
  }
  connector_wake_.notify_all();
  if (running_) Finish(kUnreachable);
}

void TPgCommandLink::Drop() {
  if (!conn_) return;
  // Removed from the loop before conn_.reset closes the socket.
  loop_.Remove(fd_);
  fd_ = -1;
  std::lock_guard lock(cancel_mutex_);
  if (cancel_) PQfreeCancel(cancel_);
  cancel_ = nullptr;
  conn_.reset();
  // Prepared statements belong to the dropped session, so the cache forgets them.
  statements_.Clear();
}

void TPgCommandLink::ArmDeadline(std::chrono::milliseconds after) {
  itimerspec when{};
  // Milliseconds become a one-shot itimerspec: 1500 ms gives 1 s and 500000000 ns.
  when.it_value.tv_sec = after.count() / 1000;
  when.it_value.tv_nsec = (after.count() % 1000) * 1000000;
  deadline_armed_ = timerfd_settime(deadline_, 0, &when, nullptr) == 0;
}

}  // namespace ferrolin
