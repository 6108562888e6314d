/*
 * Supplies the real steady clock and the message-loop form of WaitUntil. That form registers a
 * jump wake-up for the length of the wait and turns the calling thread's loop until done() holds
 * or the clock reaches the deadline.
 */
#include "platform/Clock.h"

#include <atomic>

namespace ferrolin {
namespace {

class TSteadyClock final : public TClock {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  Clock::time_point RealDeadline(Clock::time_point deadline) const override { return deadline; }
  TJumpToken OnJump(std::function<void()>) override { return nullptr; }
};

}  // namespace

std::shared_ptr<TClock> TClock::Steady() {
  static const auto clock = std::make_shared<TSteadyClock>();
  return clock;
}

// Each jump ends the loop's wait, so that the deadline is looked at (and asked for) again.
bool WaitUntil(TClock& clock, const std::shared_ptr<MessageLoop>& loop,
               TClock::Clock::time_point deadline, const std::function<bool()>& done) {
  const auto jumped = std::make_shared<std::atomic<bool>>(false);
  // A weak reference, so a wake-up that arrives after the loop is gone does nothing instead of
  // keeping the loop alive.
  const std::weak_ptr<MessageLoop> waiter = loop;
  const TClock::TJumpToken token = clock.OnJump([waiter, jumped] {
    *jumped = true;
    if (auto held = waiter.lock()) held->Wake();
  });
  while (!done()) {
    if (clock.Now() >= deadline) return false;
    loop->WaitUntil(clock.RealDeadline(deadline),
                    [&] { return done() || jumped->exchange(false); });
  }
  return true;
}

}  // namespace ferrolin
