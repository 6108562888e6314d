/*
 * Runs a handler repeatedly on the timer's own thread, each time once `interval_` has passed since
 * a reference time. Enabling resets the reference time, and so does the end of each handler run.
 * `mutex_` guards `enabled_`, `terminated_` and `reference_`. Every change to them is followed by
 * a notify on `changed_`, so the `Execute` loop checks its state again. The handler runs with the
 * lock released, so it may call `SetEnabled` or `Terminate` itself.
 */
#include "middleware/session/ThreadTimer.h"

#include <algorithm>

namespace ferrolin {

// The jump callback takes and drops `mutex_` before notifying, so a thread between its time check
// and its wait cannot miss the wake-up. The interval is clamped to at least 1 ms, so 0 ms becomes
// 1 ms instead of a busy loop.
TThreadTimer::TThreadTimer(std::chrono::milliseconds interval, bool create_suspended, int tag,
                           THandler handler, std::shared_ptr<TClock> clock)
    : tag_(tag),
      handler_(std::move(handler)),
      clock_(std::move(clock)),
      jump_(clock_->OnJump([this] {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
      })),
      interval_(std::max(interval, std::chrono::milliseconds(1))) {
  if (!create_suspended) Start();
}

// `Join` skips the join when the destructor runs on the timer's own thread, for example from
// inside the handler.
TThreadTimer::~TThreadTimer() {
  Terminate();
  Join();
}

void TThreadTimer::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

bool TThreadTimer::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void TThreadTimer::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    if (enabled == enabled_) return;
    enabled_ = enabled;
    // Both enabling and disabling retake the reference, so the first run comes a full interval
    // after enabling: enabled at t = 10 s with 2000 ms, it runs at 12 s.
    reference_ = clock_->Now();
  }
  changed_.notify_all();
}

void TThreadTimer::Terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  changed_.notify_all();
}

bool TThreadTimer::Terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

void TThreadTimer::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TThreadTimer::Execute() {
  std::unique_lock lock(mutex_);
  while (!terminated_) {
    if (!enabled_) {
      changed_.wait(lock);
      continue;
    }
    const auto due = reference_ + interval_;
    if (clock_->Now() < due) {
      // Wakes at the due time or on any notify, then the loop checks `terminated_`, `enabled_` and
      // the due time again.
      SleepUntil(*clock_, changed_, lock, due);
      continue;
    }
    lock.unlock();
    handler_(*this, tag_);
    lock.lock();
    // Measured from the handler's return, so a slow handler pushes every later run back; this also
    // overwrites a reference set by `SetEnabled` inside the handler.
    reference_ = clock_->Now();
  }
}

}  // namespace ferrolin
