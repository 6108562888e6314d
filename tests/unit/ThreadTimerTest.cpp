#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "middleware/session/ThreadTimer.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kInterval = 30ms;
constexpr auto kPatience = 10s;  // only bounds a broken timer; a sound one answers in intervals

// The times a timer's handler ran, for waiting on a run instead of sleeping past it.
class RunLog {
 public:
  void Add() {
    {
      std::lock_guard lock(mutex_);
      runs_.push_back(Clock::now());
    }
    added_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, kPatience, [&] { return runs_.size() >= count; });
  }
  std::vector<Clock::time_point> Runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::vector<Clock::time_point> runs_;
};

// An enabled timer of the same interval: once it has run twice more, any timer that was due
// in that span has had at least one full interval to run.
class Witness {
 public:
  Witness() { timer_.SetEnabled(true); }
  void WaitAnInterval() { ASSERT_TRUE(log_.WaitFor(log_.Runs().size() + 2)); }

 private:
  RunLog log_;
  TThreadTimer timer_{kInterval, false, 0, [this](TThreadTimer&, int) { log_.Add(); }};
};

void ExpectIntervalApart(Clock::time_point enabled, const std::vector<Clock::time_point>& runs) {
  auto previous = enabled;
  for (const auto run : runs) {
    EXPECT_GE(run - previous, kInterval);
    previous = run;
  }
}

TEST(ThreadTimerTest, RunsOnlyWhileEnabledAndAnIntervalAfterEnabling) {
  RunLog log;
  int tag_seen = 0;
  TThreadTimer timer(kInterval, false, 7, [&](TThreadTimer& self, int tag) {
    tag_seen = tag;
    log.Add();
    if (log.Runs().size() == 3) self.SetEnabled(false);
  });
  Witness witness;
  witness.WaitAnInterval();
  EXPECT_TRUE(log.Runs().empty());  // created disabled

  const auto enabled = Clock::now();
  timer.SetEnabled(true);
  ASSERT_TRUE(log.WaitFor(3));
  ExpectIntervalApart(enabled, log.Runs());
  witness.WaitAnInterval();
  EXPECT_EQ(log.Runs().size(), 3u);  // nothing once disabled
  timer.Terminate();
  timer.Join();
  EXPECT_EQ(tag_seen, 7);
}

TEST(ThreadTimerTest, HandlerMayDisableAndReenableItself) {
  RunLog log;
  TThreadTimer timer(kInterval, true, 1, [&](TThreadTimer& self, int) {
    self.SetEnabled(false);
    log.Add();
    if (log.Runs().size() < 3) self.SetEnabled(true);
  });
  Witness witness;
  const auto enabled = Clock::now();
  timer.SetEnabled(true);
  timer.Start();
  ASSERT_TRUE(log.WaitFor(3));
  witness.WaitAnInterval();
  EXPECT_EQ(log.Runs().size(), 3u);
  ExpectIntervalApart(enabled, log.Runs());
  EXPECT_FALSE(timer.Enabled());
}

TEST(ThreadTimerTest, TerminateEndsAWaitingTimerAtOnce) {
  TThreadTimer timer(std::chrono::hours(1), false, 1, [](TThreadTimer&, int) {});
  timer.SetEnabled(true);
  const auto start = Clock::now();
  timer.Terminate();
  timer.Join();
  EXPECT_LT(Clock::now() - start, kPatience);
  EXPECT_TRUE(timer.Terminated());
}

}  // namespace
}  // namespace ferrolin
