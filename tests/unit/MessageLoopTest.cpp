#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

TEST(MessageLoopTest, PostedWorkFromAnotherThreadEndsAWaitAtOnce) {
  auto loop = MessageLoop::Current();
  bool ran = false;
  std::thread poster([loop, &ran] { loop->Post([&ran] { ran = true; }); });
  const auto start = MessageLoop::Clock::now();
  EXPECT_TRUE(loop->WaitFor(5s, [&] { return ran; }));
  EXPECT_LT(MessageLoop::Clock::now() - start, 2s);
  poster.join();
}

TEST(MessageLoopTest, WaitWithoutWorkReturnsFalseAtTheDeadline) {
  auto loop = MessageLoop::Current();
  const auto start = MessageLoop::Clock::now();
  EXPECT_FALSE(loop->WaitFor(30ms, [] { return false; }));
  EXPECT_GE(MessageLoop::Clock::now() - start, 30ms);
}

TEST(MessageLoopTest, WakeMakesTheWaiterRecheckItsCondition) {
  auto loop = MessageLoop::Current();
  std::atomic<bool> flag = false;
  std::thread setter([loop, &flag] {
    std::this_thread::sleep_for(10ms);
    flag = true;
    loop->Wake();
  });
  EXPECT_TRUE(loop->WaitFor(5s, [&] { return flag.load(); }));
  setter.join();
}

TEST(MessageLoopTest, TasksRunInPostOrderEvenWhenOneWaitsInside) {
  auto loop = MessageLoop::Current();
  std::vector<int> order;
  loop->Post([&] {
    order.push_back(1);
    loop->WaitFor(0ms, [] { return false; });
  });
  loop->Post([&] { order.push_back(2); });
  loop->Post([&] { order.push_back(3); });
  loop->WaitFor(100ms, [&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MessageLoopTest, TimerRepeatsOnTheLoopThreadAndMayStopItself) {
  auto loop = MessageLoop::Current();
  int fired = 0;
  MessageLoop::TimerId id = 0;
  const auto thread = std::this_thread::get_id();
  id = loop->StartTimer(5ms, [&] {
    EXPECT_EQ(std::this_thread::get_id(), thread);
    if (++fired == 3) loop->StopTimer(id);
  });
  ASSERT_TRUE(loop->WaitFor(10s, [&] { return fired >= 3; }));
  // A timer of the same interval ticking twice more gives a stopped one time to misfire.
  int witness = 0;
  const auto witness_id = loop->StartTimer(5ms, [&] { ++witness; });
  ASSERT_TRUE(loop->WaitFor(10s, [&] { return witness >= 2; }));
  loop->StopTimer(witness_id);
  EXPECT_EQ(fired, 3);
}

TEST(MessageLoopTest, QuitFromAnotherThreadEndsRun) {
  std::shared_ptr<MessageLoop> worker_loop;
  std::atomic<bool> ready = false;
  std::thread worker([&] {
    worker_loop = MessageLoop::Current();
    ready = true;
    worker_loop->Run();
  });
  while (!ready) std::this_thread::yield();
  bool ran = false;
  worker_loop->Post([&] { ran = true; });
  worker_loop->Quit();
  worker.join();
  EXPECT_TRUE(ran);
}

TEST(MessageLoopTest, WaitMillisecondsKeepsTheLoopTurning) {
  auto loop = MessageLoop::Current();
  bool ran = false;
  loop->Post([&] { ran = true; });
  WaitMilliseconds(0);
  EXPECT_TRUE(ran);

  // Work that falls due in the middle of the wait runs in it, however late the thread wakes (a
  // thread posting it could come only after the wait, on a loaded machine).
  bool late = false;
  const auto timer = loop->StartTimer(10ms, [&late] { late = true; });
  const auto start = std::chrono::steady_clock::now();
  WaitMilliseconds(60);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_TRUE(late);
  loop->StopTimer(timer);
}

}  // namespace
}  // namespace ferrolin
