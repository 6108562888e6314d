// TReconnector against a ferrolin-node that goes away and comes back.
#include <gtest/gtest.h>

#include <algorithm>

#include "middleware/session/Reconnector.h"
#include "middleware/session/UserConnection.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin::testing {
namespace {

using namespace std::chrono_literals;

class ReconnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.Start());
    PointAtNode(connection, node);
    ASSERT_TRUE(connection.Connect());
    ASSERT_TRUE(connection.Login());
    // The connection's own handlers must stay quiet during attempts and be back afterwards.
    connection.OnConnectSuccess = [this](TUserConnection&) {
      log.push_back("conn.ConnectSuccess");
    };
    connection.OnConnectFail = [this](TUserConnection&) { log.push_back("conn.ConnectFail"); };
    connection.OnLoginSuccess = [this](TUserConnection&) { log.push_back("conn.LoginSuccess"); };
    connection.OnLoginFail = [this](TUserConnection&) { log.push_back("conn.LoginFail"); };
    reconnector.SetUserConn(&connection);
    reconnector.SetRetryInterval(200);
    reconnector.OnNeedReconnect = [this](TReconnector&, bool& reconnect, bool& relogin) {
      log.push_back("NeedReconnect");
      reconnect = wantReconnect;
      relogin = wantRelogin;
    };
    reconnector.OnReconnectSuccess = [this](TReconnector&) { log.push_back("ReconnectSuccess"); };
    reconnector.OnReconnectFail = [this](TReconnector&) { log.push_back("ReconnectFail"); };
    reconnector.OnReloginSuccess = [this](TReconnector&) { log.push_back("ReloginSuccess"); };
    reconnector.OnReloginFail = [this](TReconnector&) { log.push_back("ReloginFail"); };
  }

  void TearDown() override { reconnector.Stop(); }

  // Turns the loop until `event` has been logged `times` times.
  bool WaitFor(const std::string& event, int times = 1, std::chrono::milliseconds limit = 20s) {
    return MessageLoop::Current()->WaitFor(
        limit, [&] { return std::count(log.begin(), log.end(), event) >= times; });
  }
  // Turns the loop until a timer of the reconnector's interval has ticked twice: a running
  // reconnector has had at least one look meanwhile.
  void TurnALook() {
    auto loop = MessageLoop::Current();
    int ticks = 0;
    const auto id =
        loop->StartTimer(std::chrono::milliseconds(reconnector.RetryInterval()), [&] { ++ticks; });
    EXPECT_TRUE(loop->WaitFor(20s, [&] { return ticks >= 2; }));
    loop->StopTimer(id);
  }

  TNodeProcess node;
  TUserConnection connection;
  TReconnector reconnector;
  std::vector<std::string> log;
  bool wantReconnect = true, wantRelogin = true;
};

TEST_F(ReconnectorTest, RestoresTheSessionAfterTheNodeRestarts) {
  reconnector.Start();
  TurnALook();
  EXPECT_TRUE(log.empty()) << "ticks raised events while the connection was up";

  node.Stop();
  ASSERT_TRUE(WaitFor("ReloginFail", 2));
  // Each attempt: asked first, then the connect outcome, then the sign-in outcome.
  const std::vector<std::string> attempt{"NeedReconnect", "ReconnectFail", "ReloginFail"};
  EXPECT_TRUE(std::equal(attempt.begin(), attempt.end(), log.begin()))
      << ::testing::PrintToString(log);
  EXPECT_TRUE(std::equal(attempt.begin(), attempt.end(), log.begin() + 3));
  std::u16string code, text;
  connection.TakeLastError(code, text);
  EXPECT_EQ(code, u"02001");  // sign-in after a failed connect

  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(WaitFor("ReloginSuccess"));
  EXPECT_TRUE(connection.Connected());
  EXPECT_TRUE(connection.LoggedIn());
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& e) { return e.rfind("conn.", 0) == 0; }),
            0)
      << ::testing::PrintToString(log);
  EXPECT_TRUE(connection.OnConnectSuccess && connection.OnConnectFail &&
              connection.OnLoginSuccess && connection.OnLoginFail);

  // Back up: the following ticks do nothing.
  log.clear();
  TurnALook();
  EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
}

TEST_F(ReconnectorTest, AHandlerMayVetoOrNarrowEachAttempt) {
  wantReconnect = wantRelogin = false;
  reconnector.Start();
  node.Stop();
  ASSERT_TRUE(WaitFor("NeedReconnect", 3));
  EXPECT_EQ(std::count(log.begin(), log.end(), "NeedReconnect"), static_cast<long>(log.size()))
      << ::testing::PrintToString(log);

  // Connect only: the node is back, no sign-in is attempted.
  ASSERT_TRUE(node.Start());
  log.clear();
  wantReconnect = true;
  ASSERT_TRUE(WaitFor("ReconnectSuccess"));
  EXPECT_TRUE(connection.Connected());
  EXPECT_FALSE(connection.LoggedIn());
  EXPECT_EQ(std::count(log.begin(), log.end(), "ReloginSuccess") +
                std::count(log.begin(), log.end(), "ReloginFail"),
            0);

  // Stopped: no further looks even when the connection drops again.
  reconnector.Stop();
  node.Stop();
  ASSERT_TRUE(MessageLoop::Current()->WaitFor(20s, [&] { return !connection.Connected(); }));
  log.clear();
  TurnALook();
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace ferrolin::testing
