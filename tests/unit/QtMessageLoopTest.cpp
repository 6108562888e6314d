// The main thread's MessageLoop on Qt's event loop: the contract the middleware relies on.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <thread>

#include "client/QtMessageLoop.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

class QtMessageLoopTest : public testing::Test {
 protected:
  void SetUp() override { loop_ = TQtMessageLoop::Install(); }
  std::shared_ptr<TQtMessageLoop> loop_;
};

TEST_F(QtMessageLoopTest, InstalledForTheMainThreadAndRunsPostsInOrder) {
  EXPECT_EQ(MessageLoop::Current(), loop_);
  std::vector<int> seen;
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) loop_->Post([&seen, i] { seen.push_back(i); });
  });
  other.join();
  EXPECT_TRUE(seen.empty()) << "posted work waits for the loop";
  EXPECT_TRUE(loop_->WaitFor(5s, [&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST_F(QtMessageLoopTest, WaitWakesOnWakeFromAnotherThreadNotAtItsDeadline) {
  std::atomic<bool> flag = false;
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    flag = true;
    loop_->Wake();
  });
  const auto start = MessageLoop::Clock::now();
  EXPECT_TRUE(loop_->WaitFor(30s, [&] { return flag.load(); }));
  EXPECT_LT(MessageLoop::Clock::now() - start, 10s);
  other.join();

  // Without anything happening, the wait ends at its deadline with the condition's value.
  EXPECT_FALSE(loop_->WaitFor(30ms, [] { return false; }));
}

TEST_F(QtMessageLoopTest, TimersRepeatAndStopFromTheirOwnTask) {
  int ticks = 0;
  MessageLoop::TimerId id = 0;
  id = loop_->StartTimer(1ms, [&] {
    if (++ticks == 3) loop_->StopTimer(id);
  });
  EXPECT_TRUE(loop_->WaitFor(5s, [&] { return ticks >= 3; }));
  // A timer of the same interval ticking twice more gives a stopped one time to misfire.
  int witness = 0;
  const auto witness_id = loop_->StartTimer(1ms, [&] { ++witness; });
  EXPECT_TRUE(loop_->WaitFor(5s, [&] { return witness >= 2; }));
  loop_->StopTimer(witness_id);
  EXPECT_EQ(ticks, 3);
  loop_->StopTimer(id);  // stopping twice is harmless
  loop_->StopTimer(12345);
}

TEST_F(QtMessageLoopTest, QuitEndsRun) {
  loop_->Post([this] { loop_->Quit(); });
  QTimer guard;  // fails the test rather than hanging it
  guard.setSingleShot(true);
  bool timedOut = false;
  QObject::connect(&guard, &QTimer::timeout, [&] {
    timedOut = true;
    QCoreApplication::exit(1);
  });
  guard.start(10000);
  loop_->Run();
  EXPECT_FALSE(timedOut);
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
