// TManualClock: a TClock that moves only when the test advances it. Sleepers on it block until a
// jump, so a time-out passes exactly when the test says and never on a slow machine's whim; the
// test learns that a component went to sleep (and for how long) before it moves the clock.
#pragma once

#include <algorithm>
#include <list>
#include <vector>

#include "platform/Clock.h"

namespace ferrolin::testing {

class TManualClock final : public TClock, public std::enable_shared_from_this<TManualClock> {
 public:
  Clock::time_point Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Every sleeper asks this right before it blocks.
  Clock::time_point RealDeadline(Clock::time_point deadline) const override {
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
      asked_since_jump_.push_back(deadline);
    }
    slept_.notify_all();
    return Clock::time_point::max();
  }
  TJumpToken OnJump(std::function<void()> wake) override {
    std::lock_guard lock(wake_mutex_);
    const auto it = wakes_.insert(wakes_.end(), std::move(wake));
    // Dropping the token waits for a wake-up that runs.
    return {this, [self = shared_from_this(), it](void*) {
              std::lock_guard lock(self->wake_mutex_);
              self->wakes_.erase(it);
            }};
  }

  void Advance(Clock::duration step) {
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      asked_since_jump_.clear();
    }
    std::lock_guard lock(wake_mutex_);
    for (const auto& wake : wakes_) wake();
  }

  // Waits until sleepers have gone to sleep `count` times since the clock was made.
  bool AwaitSleeps(std::size_t count) {
    std::unique_lock lock(mutex_);
    return slept_.wait_for(lock, kPatience, [&] { return sleeps_ >= count; });
  }
  // Waits until, since the last jump, a sleeper went to sleep until exactly `deadline`; false
  // when none did within `patience`.
  bool AwaitSleeper(Clock::time_point deadline, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    return slept_.wait_for(lock, patience, [&] {
      return std::find(asked_since_jump_.begin(), asked_since_jump_.end(), deadline) !=
             asked_since_jump_.end();
    });
  }

 private:
  // Only bounds a test whose component never sleeps; a sound one sleeps at once.
  static constexpr std::chrono::milliseconds kPatience{10000};

  mutable std::mutex mutex_;
  mutable std::condition_variable slept_;
  Clock::time_point now_ = Clock::now();
  mutable std::size_t sleeps_ = 0;
  mutable std::vector<Clock::time_point> asked_since_jump_;
  std::mutex wake_mutex_;
  std::list<std::function<void()>> wakes_;
};

}  // namespace ferrolin::testing
