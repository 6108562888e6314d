// TUserConnection without a node: property validation and linked settings, the node and balance
// lists, and the checks that refuse work before any network traffic.
#include <gtest/gtest.h>

#include "middleware/session/UserConnection.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {
namespace {

class UserConnectionSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { TakeRecordedInvalidValues(); }
  TUserConnection conn;
};

TEST_F(UserConnectionSettingsTest, DefaultsAreTheComponentsOwn) {
  EXPECT_EQ(conn.TransferKey().size(), 22u);
  EXPECT_EQ(conn.RootNodeAddressingPort(), 5880);
  EXPECT_EQ(conn.UserNodeMsgPort(), 5882);
  EXPECT_EQ(conn.UserNodeTaskPort(), 5881);
  EXPECT_EQ(conn.UserHeartbeatInterval(), 150);
  EXPECT_EQ(conn.BalanceQueryInterval(), 30);
  EXPECT_EQ(conn.CompressMode(), "GZIP");
  conn.SetSDKVersion("1.0");
  EXPECT_EQ(conn.SDKVersion(), "4.5.9.0");
  EXPECT_TRUE(conn.SystemCritical().SystemRequired());
}

TEST_F(UserConnectionSettingsTest, RejectedValuesKeepTheOldOneAndShowTheirMessage) {
  conn.SetTransferKey("key");
  conn.SetRootNodeId("china");
  conn.SetRootNodeAddress("10.0.0.1");
  conn.SetUserNodeId("china");
  TakeRecordedInvalidValues();
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<bool()> unchanged;
    const char* message;
  };
  const Case cases[] = {
      {"blank transfer key", [&] { conn.SetTransferKey(" \t "); },
       [&] { return conn.TransferKey() == "key"; }, "Invalid transfer key! "},
      {"root id with #", [&] { conn.SetRootNodeId("a#b"); },
       [&] { return conn.RootNodeId() == "china"; },
       "Invalid root node id (do not includes space or #, please)! "},
      {"root id with a space", [&] { conn.SetRootNodeId("a b"); },
       [&] { return conn.RootNodeId() == "china"; },
       "Invalid root node id (do not includes space or #, please)! "},
      {"root address 0.0.0.0", [&] { conn.SetRootNodeAddress("0.0.0.0"); },
       [&] { return conn.RootNodeAddress() == "10.0.0.1"; },
       "Invalid root node address (Please input a valid IP address or domain)! "},
      {"standby address 0.0.0.0", [&] { conn.SetStandbyRootNodeAddress(" 0.0.0.0 "); },
       [&] { return conn.StandbyRootNodeAddress().empty(); },
       "Invalid root node address (Please input a valid IP address or domain)! "},
      {"user node id with a space", [&] { conn.SetUserNodeId("my node"); },
       [&] { return conn.UserNodeId() == "china"; },
       "Invalid node id (do not includes space, please)! "},
      {"user node address with a space", [&] { conn.SetUserNodeAddress("a b"); },
       [&] { return conn.UserNodeAddress() == "10.0.0.1"; },
       "Invalid node address (Please input a valid IP, domain, or '0.0.0.0')! "},
      {"port 0", [&] { conn.SetUserNodeMsgPort(0); },
       [&] { return conn.UserNodeMsgPort() == 5882; }, "Invalid server port! (1-65535 allowed)"},
      {"port 65536", [&] { conn.SetRootNodeAddressingPort(65536); },
       [&] { return conn.RootNodeAddressingPort() == 5880; },
       "Invalid server port! (1-65535 allowed)"},
      {"heartbeat 14", [&] { conn.SetUserHeartbeatInterval(14); },
       [&] { return conn.UserHeartbeatInterval() == 150; },
       "Invalid value! (Must be 15-300 seconds)"},
      {"heartbeat 301", [&] { conn.SetUserHeartbeatInterval(301); },
       [&] { return conn.UserHeartbeatInterval() == 150; },
       "Invalid value! (Must be 15-300 seconds)"},
  };
  for (const Case& c : cases) {
    c.set();
    EXPECT_TRUE(c.unchanged()) << c.name;
    EXPECT_EQ(TakeRecordedInvalidValues(), std::vector<std::string>{c.message}) << c.name;
  }
  conn.SetUserHeartbeatInterval(15);
  conn.SetUserHeartbeatInterval(300);
  conn.SetUserNodeTaskPort(65535);
  EXPECT_TRUE(TakeRecordedInvalidValues().empty());
  EXPECT_EQ(conn.UserHeartbeatInterval(), 300);
}

TEST_F(UserConnectionSettingsTest, RootAndUserNodeAddressesStayLinkedWhileTheyAreOneNode) {
  conn.SetRootNodeId("china");
  conn.SetUserNodeId("CHINA");  // the same node, other letter case
  conn.SetRootNodeAddress("10.0.0.1");
  EXPECT_EQ(conn.UserNodeAddress(), "10.0.0.1");
  conn.SetUserNodeAddress("10.0.0.2");
  EXPECT_EQ(conn.RootNodeAddress(), "10.0.0.2");

  conn.SetUserNodeId("east");  // its address was the root's: cleared
  EXPECT_EQ(conn.UserNodeAddress(), "");
  conn.SetUserNodeAddress("10.0.0.9");
  EXPECT_EQ(conn.RootNodeAddress(), "10.0.0.2");
  conn.SetUserNodeId("china");  // back to the root: takes the root's address
  EXPECT_EQ(conn.UserNodeAddress(), "10.0.0.2");
  EXPECT_TRUE(TakeRecordedInvalidValues().empty());
}

TEST_F(UserConnectionSettingsTest, NodeListUpdatesTheCacheRecordByRecord) {
  conn.UpdateNodeList(
      "a#china\tA\t1\t10.0.0.1\t5882\t5881\rb#china\tB\t2\thost-b\t6882\t6881\rc#china",
      "81\t82\r");
  auto cache = conn.NodeCache();
  ASSERT_EQ(cache.size(), 2u);  // the last record has no CR
  EXPECT_EQ(cache[0].NodeWebPort, 81);
  EXPECT_EQ(cache[0].NodeWsPort, 82);
  EXPECT_EQ(cache[1].NodeAddress, "host-b");
  EXPECT_EQ(cache[1].NodeWebPort, 1880);  // port list exhausted
  EXPECT_EQ(cache[1].NodeWsPort, 1881);
  EXPECT_EQ(cache[1].AddressedAddress, "0.0.0.0");

  // Known ids are updated in place; a record that does not convert ends the update.
  conn.UpdateNodeList(
      "A#CHINA\tA2\t1\t10.0.0.1\t1\t2\rb#china\tB\tx\th\t1\t2\rd#china\tD\t1\th\t1\t2\r", "");
  cache = conn.NodeCache();
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0].NodeId, "a#china");
  EXPECT_EQ(cache[0].NodeName, "A2");
  EXPECT_EQ(cache[0].NodeTaskPort, 2);

  conn.UpdateNodeList("no record without a CR", "");
  EXPECT_EQ(conn.NodeCache().size(), 2u);
}

TEST_F(UserConnectionSettingsTest, BalanceListIsReplacedOnlyByTextWithRecords) {
  conn.UpdateBalanceList(
      "n1\t10.0.0.1\t5882\t5881\t0\t0\t0.25\tk\tl\rn2\t10.0.0.2\t1\t2\t3\t4\t1.5\t\r");
  auto list = conn.BalanceList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_DOUBLE_EQ(list[0].Load, 0.25);
  EXPECT_EQ(list[0].CKLBString, "k\tl");  // everything after the seventh TAB
  EXPECT_EQ(list[1].NodeTaskPort, 2);
  conn.UpdateBalanceList("n3\t10.0.0.3\t1\t2\t3\t4\t0.5\tz");
  EXPECT_EQ(conn.BalanceList().size(), 2u);
}

TEST_F(UserConnectionSettingsTest, WorkThatNeedsAChannelIsRefusedAtOnce) {
  EXPECT_FALSE(conn.Login());
  std::u16string code, text;
  conn.TakeLastError(code, text);
  EXPECT_EQ(code, u"02001");
  EXPECT_FALSE(conn.SetConnectionStrProp("PC"));
  EXPECT_FALSE(conn.ClearConnectionRoleId());
  conn.TakeLastError(code, text);
  EXPECT_TRUE(code.empty());  // the tasks record nothing
  EXPECT_TRUE(conn.Disconnect());
}

}  // namespace
}  // namespace ferrolin
