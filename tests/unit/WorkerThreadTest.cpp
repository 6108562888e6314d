#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/WorkerThread.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

// Waits on the test thread's loop for `done`, re-checked when the worker wakes it.
bool WaitOnTestThread(const std::function<bool()>& done) {
  return MessageLoop::Current()->WaitFor(10s, done);
}

// From a handler: wakes `test` once the run has ended (work posted to the worker's loop runs after
// the handler has returned).
void WakeAfterRun(const std::shared_ptr<MessageLoop>& test) {
  MessageLoop::Current()->Post([test] { test->Wake(); });
}

TEST(WorkerThreadTest, RunsOnItsOwnThreadAndServesItsLoopBetweenRuns) {
  auto test = MessageLoop::Current();
  TWorkerThread worker;
  std::thread::id ranOn;
  std::shared_ptr<MessageLoop> workerLoop;
  std::atomic<int> runs = 0;
  worker.OnExecute = [&](TWorkerThread&) {
    ranOn = std::this_thread::get_id();
    workerLoop = MessageLoop::Current();
    WakeAfterRun(test);
    ++runs;
  };
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(WaitOnTestThread([&] { return runs == 1 && !worker.Runing(); }));
  const std::thread::id firstRunOn = ranOn;
  EXPECT_NE(firstRunOn, std::this_thread::get_id());

  // Work left on the worker's loop (a socket's notices, say) still runs after the handler ended.
  std::atomic<bool> served = false;
  workerLoop->Post([&] {
    served = true;
    test->Wake();
  });
  EXPECT_TRUE(WaitOnTestThread([&] { return served.load(); }));

  ASSERT_TRUE(worker.Start()) << "a later run on the same thread";
  ASSERT_TRUE(WaitOnTestThread([&] { return runs == 2 && !worker.Runing(); }));
  EXPECT_EQ(ranOn, firstRunOn);
}

TEST(WorkerThreadTest, ARunUnderWayIsNotStartedTwiceAndTerminateWakesIt) {
  TWorkerThread worker;
  std::atomic<bool> waiting = false;
  bool sawTerminated = false;
  auto test = MessageLoop::Current();
  worker.OnExecute = [&](TWorkerThread& sender) {
    waiting = true;
    test->Wake();
    sawTerminated = MessageLoop::Current()->WaitFor(1h, [&] { return sender.Terminated(); });
  };
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(WaitOnTestThread([&] { return waiting.load(); }));
  EXPECT_TRUE(worker.Runing());
  EXPECT_FALSE(worker.Start());
  worker.Stop();  // joins: returns only because the handler was woken
  EXPECT_TRUE(sawTerminated);
  EXPECT_FALSE(worker.Runing());
  EXPECT_FALSE(worker.Start()) << "a stopped worker does not start again";
}

TEST(WorkerThreadTest, AThrowingHandlerEndsItsRunOnly) {
  auto test = MessageLoop::Current();
  TWorkerThread worker;
  std::atomic<int> runs = 0;
  worker.OnExecute = [&](TWorkerThread&) {
    WakeAfterRun(test);
    if (++runs == 1) throw std::runtime_error("step failed");
  };
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(WaitOnTestThread([&] { return runs == 1 && !worker.Runing(); }));
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(WaitOnTestThread([&] { return runs == 2 && !worker.Runing(); }));
}

}  // namespace
}  // namespace ferrolin
