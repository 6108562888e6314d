#include <gtest/gtest.h>

#include "node/sql/SqlJobQueue.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;
using TQueue = TSqlJobQueue<int>;

TEST(SqlJobQueueTest, LetsTasksInWhileTheOldestHasNotWaitedTooLongAndTheQueueHasRoom) {
  TQueue queue(3, 3s);
  const TQueue::TClock::time_point t0{};
  EXPECT_FALSE(queue.Take());
  ASSERT_TRUE(queue.Admits(t0));
  queue.Push(1, t0);
  ASSERT_TRUE(queue.Admits(t0 + 2s));
  queue.Push(2, t0 + 2s);
  // The oldest has waited the limit: later tasks are refused, however short the queue.
  EXPECT_FALSE(queue.Admits(t0 + 3s));
  EXPECT_EQ(queue.Take(), 1);
  // First come, first served; the limit now counts from the next oldest.
  EXPECT_TRUE(queue.Admits(t0 + 4s));
  queue.Push(3, t0 + 4s);
  queue.Push(4, t0 + 4s);
  EXPECT_FALSE(queue.Admits(t0 + 4s)) << "full";
  EXPECT_EQ(queue.Take(), 2);
  EXPECT_EQ(queue.Take(), 3);
  EXPECT_EQ(queue.Take(), 4);
  EXPECT_TRUE(queue.Empty());
  EXPECT_TRUE(queue.Admits(t0 + 60s));
}

}  // namespace
}  // namespace ferrolin
