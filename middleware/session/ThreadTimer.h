// TThreadTimer: a thread that calls a handler at a fixed interval while it is enabled.
//
// Enabling takes a new reference time; the handler runs `Interval` after it and again `Interval`
// after each run, on the timer's own thread. The thread sleeps on a condition variable between
// runs, so a disabled or waiting timer costs nothing. Times are read from the given clock (the
// steady one unless a test passes its own).
//
// Thread contract: SetEnabled, Enabled, Terminate and Terminated may be called from any thread,
// including from inside the handler. Start once; the destructor terminates and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Clock.h"

namespace ferrolin {

class TThreadTimer {
 public:
  // Receives the timer itself (so a handler can disable and re-enable it) and the tag.
  using THandler = std::function<void(TThreadTimer& sender, int tag)>;

  // Starts the thread at once unless `create_suspended`.
  TThreadTimer(std::chrono::milliseconds interval, bool create_suspended, int tag, THandler handler,
               std::shared_ptr<TClock> clock = TClock::Steady());
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  void Start();
  bool Enabled() const;
  void SetEnabled(bool enabled);
  std::chrono::milliseconds Interval() const { return interval_; }

  // Asks the thread to end after the handler (if running) returns; Join waits for that.
  void Terminate();
  bool Terminated() const;
  void Join();

 private:
  void Execute();

  const int tag_;
  const THandler handler_;
  const std::shared_ptr<TClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const TClock::TJumpToken jump_;
  const std::chrono::milliseconds interval_;
  bool enabled_ = false;
  bool terminated_ = false;
  TClock::Clock::time_point reference_;
  std::thread thread_;
};

}  // namespace ferrolin
