#include <gtest/gtest.h>

#include <atomic>

#include "middleware/session/ThreadTimer.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTimerTest, RunsOnlyWhileEnabledAndAnIntervalAfterEnabling) {
  std::atomic<int> runs = 0;
  std::atomic<int> tag_seen = 0;
  TThreadTimer timer(50ms, false, 7, [&](TThreadTimer&, int tag) {
    ++runs;
    tag_seen = tag;
  });
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(runs, 0);  // created disabled

  timer.SetEnabled(true);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs, 0);  // enabling only takes the reference time
  std::this_thread::sleep_for(200ms);
  timer.SetEnabled(false);
  const int seen = runs;
  EXPECT_GE(seen, 3);
  EXPECT_LE(seen, 5);
  EXPECT_EQ(tag_seen, 7);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(runs, seen);
}

TEST(ThreadTimerTest, HandlerMayDisableAndReenableItself) {
  std::atomic<int> runs = 0;
  TThreadTimer timer(20ms, true, 1, [&](TThreadTimer& self, int) {
    self.SetEnabled(false);
    if (++runs < 3) self.SetEnabled(true);
  });
  timer.SetEnabled(true);
  timer.Start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(timer.Enabled());
}

TEST(ThreadTimerTest, TerminateEndsAWaitingTimerAtOnce) {
  TThreadTimer timer(std::chrono::hours(1), false, 1, [](TThreadTimer&, int) {});
  timer.SetEnabled(true);
  const auto start = std::chrono::steady_clock::now();
  timer.Terminate();
  timer.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(timer.Terminated());
}

}  // namespace
}  // namespace ferrolin
