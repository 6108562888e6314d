#include <gtest/gtest.h>

#include "node/sql/SqlJobQueue.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;
using TQueue = TSqlJobQueue<int>;

TEST(SqlJobQueueTest, HoldsABoundedQueueAndHandsOutWhatWaitedTooLongAsLate) {
  TQueue queue(3, 5s);
  const TQueue::TClock::time_point t0{};
  EXPECT_FALSE(queue.Take(t0));
  queue.Push(1, t0);
  queue.Push(2, t0 + 1s);
  queue.Push(3, t0 + 2s);
  EXPECT_TRUE(queue.Full());

  // First come, first served; late only past the wait, measured from each job's own arrival.
  auto first = queue.Take(t0 + 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Job, 1);
  EXPECT_FALSE(first->Late);
  EXPECT_FALSE(queue.Full());
  queue.Push(4, t0 + 6s);
  const auto second = queue.Take(t0 + 6s + 1ms);
  EXPECT_EQ(second->Job, 2);
  EXPECT_TRUE(second->Late);
  EXPECT_FALSE(queue.Take(t0 + 7s)->Late);
  EXPECT_EQ(queue.Take(t0 + 7s)->Job, 4);
  EXPECT_TRUE(queue.Empty());
}

}  // namespace
}  // namespace ferrolin
