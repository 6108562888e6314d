// TClock: the time that timed components read, and the seam through which tests move it.
//
// The steady clock is the real time. A test hands a component a clock that it moves by hand, so
// that a protocol time-out passes the moment the test says so instead of after real seconds. A
// component that sleeps until a deadline on its clock blocks until RealDeadline() (never, on a
// clock moved by hand) and registers with OnJump() a wake-up that the clock calls after it has
// moved, after which the sleeper looks at Now() again.
//
// Thread contract: any thread. A wake-up runs on the thread that moved the clock; it must not
// register or drop wake-ups itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/MessageLoop.h"

namespace ferrolin {

class TClock {
 public:
  using Clock = std::chrono::steady_clock;
  // Holding it keeps a wake-up registered; dropping it waits for a running call to end.
  using TJumpToken = std::shared_ptr<void>;

  virtual ~TClock() = default;

  // The real steady clock; it never jumps.
  static std::shared_ptr<TClock> Steady();

  virtual Clock::time_point Now() const = 0;
  // The steady-clock time until which a sleeper for `deadline` may block; time_point::max() when
  // only a jump can bring the deadline.
  virtual Clock::time_point RealDeadline(Clock::time_point deadline) const = 0;
  // Calls `wake` after every jump until the token is dropped.
  virtual TJumpToken OnJump(std::function<void()> wake) = 0;
};

// Blocks on `changed` (the caller holds `lock`) until it is notified or `clock` may have reached
// `deadline`. The caller's jump wake-up notifies `changed` under the mutex of `lock`.
inline void SleepUntil(const TClock& clock, std::condition_variable& changed,
                       std::unique_lock<std::mutex>& lock, TClock::Clock::time_point deadline) {
  const auto real = clock.RealDeadline(deadline);
  if (real == TClock::Clock::time_point::max()) {
    changed.wait(lock);
  } else {
    changed.wait_until(lock, real);
  }
}

// Sleeps as above until `done()` or `clock` reaches `deadline`; returns done()'s last value.
template <class Predicate>
bool WaitUntil(const TClock& clock, std::condition_variable& changed,
               std::unique_lock<std::mutex>& lock, TClock::Clock::time_point deadline,
               Predicate done) {
  while (!done()) {
    if (clock.Now() >= deadline) return false;
    SleepUntil(clock, changed, lock, deadline);
  }
  return true;
}

// Turns `loop` (the calling thread's) until `done()` or `clock` reaches `deadline`; returns
// done()'s last value.
bool WaitUntil(TClock& clock, const std::shared_ptr<MessageLoop>& loop,
               TClock::Clock::time_point deadline, const std::function<bool()>& done);

}  // namespace ferrolin
