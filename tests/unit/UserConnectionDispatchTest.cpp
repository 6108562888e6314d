// The response dispatcher without a node: parcels pushed onto the response ring are dispatched on
// this (the main) thread by ResponseId.
#include <gtest/gtest.h>

#include "middleware/protocol/WireIds.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

using R = TResponseId;

// The same key is set on the connection and on every test parcel.
constexpr const char* kKey = "dispatch-key";
// A response id no node sends.
constexpr auto kUnknownResponse = static_cast<R>(4242);

class UserConnectionDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.SetTransferKey(kKey);
    conn.SetRootNodeId("china");
    conn.SetUserNodeId("china");
    // The hook records each forwarded parcel's ResponseId together with the sender name the
    // dispatcher gives it.
    conn.SetReceiverHook(this, [this](TKvParcel& parcel, const std::string& sender) {
      forwarded.emplace_back(static_cast<R>(parcel.GetIntegerGoods("ResponseId")), sender);
    });
  }

  // Each response carries the key and the ResponseId in wire form; callers add goods of their own
  // afterwards.
  std::unique_ptr<TKvParcel> Response(TResponseId response_id) {
    auto parcel = std::make_unique<TKvParcel>();
    parcel->SetCipherKey(kKey);
    parcel->PutIntegerGoods("ResponseId", ToWire(response_id));
    return parcel;
  }

  std::unique_ptr<TKvParcel> NodeNotice(TResponseId response_id, const std::string& id,
                                        const std::string& address) {
    auto parcel = Response(response_id);
    parcel->PutEncryptedGoods("NodeId", id);
    parcel->PutEncryptedGoods("NodeName", "name of " + id);
    parcel->PutEncryptedGoods("NodeAddress", address);
    parcel->PutIntegerGoods("NodeTaskPort", 7001);
    return parcel;
  }

  // Pushes and lets the main loop dispatch.
  void Dispatch(std::unique_ptr<TKvParcel> parcel) {
    ASSERT_TRUE(conn.PushResponse(std::move(parcel)));
    // Relies on one zero-length wait with a predicate that never holds to dispatch what was
    // pushed.
    MessageLoop::Current()->WaitFor(0ms, [] { return false; });
  }

  TUserConnection conn;
  std::vector<std::pair<R, std::string>> forwarded;
};

TEST_F(UserConnectionDispatchTest, MessagesGoToTheReceiverWithTheirSender) {
  auto from_user = Response(R::StrPropConnectionsMessage);
  from_user->PutEncryptedGoods("FromUserId", "ops@china");
  // The sender comes from FromUserId here and from FromPluginId below.
  Dispatch(std::move(from_user));
  auto from_plugin = Response(R::CallbackMessage);
  from_plugin->PutEncryptedGoods("FromPluginId", "RemoteIniFile");
  Dispatch(std::move(from_plugin));
  auto rpc = Response(R::AllConnectionsMessage);
  rpc->PutStringGoods("P2SP_RPC_Request", "x");
  // Parcels carrying P2SP_RPC_Request are not forwarded.
  Dispatch(std::move(rpc));  // dropped
  auto group_rpc = Response(R::UnnamedGroupNotice19);
  group_rpc->PutStringGoods("P2SP_RPC_Request", "x");
  Dispatch(std::move(group_rpc));  // dropped
  // Known notices without a sender field are forwarded as system@china.
  Dispatch(Response(R::UserGroupMessage));
  Dispatch(Response(R::UnnamedNotice14));
  Dispatch(Response(kUnknownResponse));  // unknown: nothing
  EXPECT_EQ(forwarded,
            (std::vector<std::pair<R, std::string>>{{R::StrPropConnectionsMessage, "ops@china"},
                                                    {R::CallbackMessage, "RemoteIniFile"},
                                                    {R::UserGroupMessage, "system@china"},
                                                    {R::UnnamedNotice14, "system@china"}}));
}

TEST_F(UserConnectionDispatchTest, NodeNoticesKeepTheCache) {
  Dispatch(NodeNotice(R::NodeRegistered, "a#china", "10.0.0.1"));
  // The same id registered twice gives two entries, the later one at index 1.
  Dispatch(NodeNotice(R::NodeRegistered, "a#china", "10.0.0.9"));  // appended again, not merged
  Dispatch(NodeNotice(R::NodeRegistered, "b#china", ""));
  ASSERT_EQ(conn.NodeCache().size(), 3u);
  EXPECT_EQ(conn.NodeCache()[1].NodeAddress, "10.0.0.9");

  auto updated = NodeNotice(R::NodeUpdated, "c#china", "10.0.0.3");
  // The old id in other letter case still matches: the first a#china entry is replaced in place by
  // c#china with the new task port, and the duplicate stays.
  updated->PutEncryptedGoods("OldNodeId", "A#CHINA");
  Dispatch(std::move(updated));
  auto cache = conn.NodeCache();
  EXPECT_EQ(cache[0].NodeId, "c#china");
  EXPECT_EQ(cache[0].NodeTaskPort, 7001);
  EXPECT_EQ(cache[1].NodeId, "a#china");

  auto removed = Response(R::NodeRemoved);
  removed->PutEncryptedGoods("NodeId", "a#china");
  Dispatch(std::move(removed));
  auto offline = Response(R::NodeOffline);
  offline->PutEncryptedGoods("OfflineNodeId", "c#china");
  Dispatch(std::move(offline));
  Dispatch(Response(R::RootNodeDropped));  // drops unaddressed entries not addressed for 180 s
  cache = conn.NodeCache();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].NodeId, "c#china");
  EXPECT_EQ(cache[0].AddressedAddress, "0.0.0.0");
  // Seven node notices were dispatched, and each was forwarded as system@china.
  EXPECT_EQ(forwarded.size(), 7u);
  for (const auto& f : forwarded) EXPECT_EQ(f.second, "system@china");
}

TEST_F(UserConnectionDispatchTest, AnswersUpdateTheSessionAndRaiseTheirEvents) {
  int heartbeat_ok = 0, nab = 0, load_end = 0, supplanted = 0;
  conn.OnHeartbeatOk = [&](TUserConnection&) { ++heartbeat_ok; };
  conn.OnNABArrived = [&](TUserConnection&) { ++nab; };
  conn.OnLoadQueryEnd = [&](TUserConnection&) { ++load_end; };
  conn.OnUserSupplant = [&](TUserConnection&) { ++supplanted; };

  auto heartbeat = Response(R::HeartbeatAnswer);
  heartbeat->PutBooleanGoods("ProcessResult", true);
  heartbeat->PutInt64Goods("PublicSessionId", 77);
  // A tab-separated record ended by a carriage return; this one fills the node cache with one
  // entry.
  heartbeat->PutBinaryGoods("NodeList", "x#china\tX\t1\t10.0.0.7\t1\t2\r");
  Dispatch(std::move(heartbeat));
  EXPECT_EQ(conn.PublicSessionId(), 77);
  EXPECT_EQ(conn.NodeCache().size(), 1u);
  EXPECT_EQ(heartbeat_ok, 1);
  EXPECT_EQ(nab, 1);

  auto balance = Response(R::BalanceAnswer);
  balance->PutBooleanGoods("ProcessResult", true);
  // The balance list uses the same record form, one record here.
  balance->PutBinaryGoods("BalanceNodeList", "n\t10.0.0.1\t1\t2\t0\t0\t0.5\t\r");
  Dispatch(std::move(balance));
  EXPECT_EQ(conn.BalanceList().size(), 1u);
  EXPECT_EQ(load_end, 1);

  // While the owner thread is busy in a task, the guarded events stay quiet.
  conn.SetOwnerBusy(true);
  Dispatch(Response(R::HeartbeatAnswer));
  Dispatch(Response(R::BalanceAnswer));
  EXPECT_EQ(heartbeat_ok, 1);
  EXPECT_EQ(load_end, 1);
  conn.SetOwnerBusy(false);

  // UserSupplant raises its event and leaves the connection logged out.
  Dispatch(Response(R::UserSupplant));
  EXPECT_EQ(supplanted, 1);
  EXPECT_FALSE(conn.LoggedIn());
}

TEST_F(UserConnectionDispatchTest, FullResponseRingRefusesWithoutLosingWhatItHolds) {
  // 512 pushes fill the ring and the 513th is refused; one loop pass then dispatches all 512 held
  // parcels.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(conn.PushResponse(Response(R::UnnamedNotice14)));
  EXPECT_FALSE(conn.PushResponse(Response(R::UnnamedNotice14)));
  MessageLoop::Current()->WaitFor(0ms, [] { return false; });
  EXPECT_EQ(forwarded.size(), 512u);
}

}  // namespace
}  // namespace ferrolin
