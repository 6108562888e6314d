// Owner-only members called from another thread abort in debug builds, naming what was called.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "middleware/session/MsgReceiver.h"
#include "middleware/session/Reconnector.h"
#include "middleware/session/UserConnection.h"
#include "middleware/session/VorskSocket.h"
#include "node/core/PollLoop.h"
#include "platform/MessageLoop.h"
#include "platform/ThreadOwner.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

// Runs the call on a fresh thread and waits for it, so the call comes from a thread other than the
// one that made the object.
void OnOtherThread(const std::function<void()>& call) {
  std::thread(call).join();
}

class ThreadContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "the checks are compiled out of builds with NDEBUG";
#endif
    // Threads already exist when the death tests run; the threadsafe style re-executes the test
    // binary in the child instead of forking the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ThreadContractTest, OwnerPassesAndRebindMovesOwnership) {
  TThreadOwner owner;
  // The thread that made the owner owns it without any call.
  owner.AssertOwner("here");
  EXPECT_TRUE(owner.IsOwner());
  OnOtherThread([&] { EXPECT_FALSE(owner.IsOwner()); });
  OnOtherThread([&] {
    // Rebind makes the calling thread the owner, and the main thread loses ownership, as the next
    // check shows.
    owner.Rebind();
    owner.AssertOwner("there");
  });
  EXPECT_FALSE(owner.IsOwner());
  // The abort message starts with the operation passed in and names both threads.
  EXPECT_DEATH(owner.AssertOwner("TSample::Call"),
               "TSample::Call called on thread .*, but the object belongs to thread");
}

// Each component, made on this thread, then touched by another one.
TEST_F(ThreadContractTest, OwnerOnlyMembersAbortOnAnotherThread) {
  struct Case {
    const char* operation;
    std::function<void()> call;
  };
  // Each case makes its object inside the death test and calls one owner-only member from another
  // thread; the death message must begin with the listed operation.
  const Case cases[] = {
      {"MessageLoop::WaitUntil",
       [] {
         auto loop = MessageLoop::Current();
         // WaitFor reports itself under the name WaitUntil, so that is the text expected.
         OnOtherThread([&] { loop->WaitFor(0ms, [] { return true; }); });
       }},
      {"MessageLoop::StartTimer",
       [] {
         auto loop = MessageLoop::Current();
         OnOtherThread([&] { loop->StartTimer(1s, [] {}); });
       }},
      {"TUserConnection::SetUserId",
       [] {
         TUserConnection connection;
         OnOtherThread([&] { connection.SetUserId("x"); });
       }},
      {"TUserConnection::SetUserNodeMsgPort",
       [] {
         TUserConnection connection;
         OnOtherThread([&] { connection.SetUserNodeMsgPort(6000); });
       }},
      {"TMsgReceiver::SetActive",
       [] {
         TMsgReceiver receiver;
         OnOtherThread([&] { receiver.SetActive(false); });
       }},
      {"TReconnector::Start",
       [] {
         TReconnector reconnector;
         OnOtherThread([&] { reconnector.Start(); });
       }},
      {"TBCustomSocket::SetHost",
       [] {
         TBClientSocket socket;
         // SetHost is reported under TBCustomSocket, so the expected text uses that name.
         OnOtherThread([&] { socket.SetHost("127.0.0.1"); });
       }},
      {"TPollLoop::Add",
       [] {
         TPollLoop loop;
         OnOtherThread([&] { loop.Add(0, 0, [](std::uint32_t) {}); });
       }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(c.call(), std::string(c.operation) + " called on thread") << c.operation;
  }
}

// The loop's thread is the one that runs it: setting up before Run() on the making thread is
// allowed, and afterwards only the running thread may change the set.
TEST_F(ThreadContractTest, PollLoopBelongsToTheThreadThatRunsIt) {
  TPollLoop loop;
  // SetTick before Run, on the thread that made the loop, is allowed.
  loop.SetTick([] {});
  std::thread runner([&] {
    // The posted closure runs on the runner thread once Run starts, so SetTick succeeds there;
    // Quit lets Run return so the join can finish.
    loop.Post([&] {
      loop.SetTick(nullptr);
      loop.Quit();
    });
    loop.Run();
  });
  runner.join();
  // Once the loop has run on another thread, the main thread no longer owns it and dies here.
  EXPECT_DEATH(loop.SetTick(nullptr), "TPollLoop::SetTick called on thread");
}

}  // namespace
}  // namespace ferrolin
