// TUserConnection over loopback against the scripted node: connecting, verification, sign-in, the
// heartbeat, channel failure and the connection-property tasks.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "middleware/protocol/ClientDefaults.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/UserConnection.h"
#include "tests/ManualClock.h"
#include "tests/integration/ScriptedNode.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;
using testing::kTestConnectionId;
using testing::kTestKey;
using testing::kTestSessionId;
using testing::TManualClock;
using testing::TScriptedNode;

// Casts each UTF-16 unit to a char, so only ASCII text comes through unchanged; every code and
// message the tests compare is ASCII.
std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

// Loads a captured request image with the shared test key, so goods the connection encrypted can
// be read back in clear through GetDecryptedGoods.
std::unique_ptr<TKvParcel> Decode(const std::string& image) {
  auto parcel = std::make_unique<TKvParcel>();
  parcel->SetCipherKey(kTestKey);
  parcel->LoadFromBuffer(image);
  return parcel;
}

// Each test gets a fresh manual clock, scripted node and connection, and the counters record how
// often each connection callback fired, so tests can compare them to exact numbers.
class UserConnectionTest : public ::testing::Test {
 protected:
  // Aims the connection at the scripted node and sets the password the node expects; every
  // callback only bumps its counter.
  void SetUp() override {
    testing::PointAtScriptedNode(conn, node);
    conn.SetUserPassword(kClientPassword);
    conn.OnConnectSuccess = [this](TUserConnection&) { ++connect_success; };
    conn.OnConnectFail = [this](TUserConnection&) { ++connect_fail; };
    conn.OnLoginSuccess = [this](TUserConnection&) { ++login_success; };
    conn.OnLoginFail = [this](TUserConnection&) { ++login_fail; };
    conn.OnDisconnect = [this](TUserConnection&) { ++disconnects; };
    conn.OnAddrQuery = [this](TUserConnection&) { ++address_queries; };
  }

  // Keeps the node's recorded requests for one listener ("addressing", "message" or "task") in
  // arrival order, so at(0) and at(1) are the first and second requests sent there.
  std::vector<testing::TSeenRequest> RequestsOn(const std::string& port) {
    std::vector<testing::TSeenRequest> found;
    for (auto& r : node.Requests()) {
      if (r.Port == port) found.push_back(r);
    }
    return found;
  }

  // Runs this thread's message loop until done holds or the limit passes; callbacks such as
  // OnDisconnect arrive through this loop, so a plain sleep would never see them.
  bool PumpUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return MessageLoop::Current()->WaitFor(limit, done);
  }

  // Moves the connection's time to its heartbeat timer's next tick, once the timer waits for it
  // (so the tick before it is over).
  bool NextTick() {
    // The heartbeat ticks every 2 s; advancing only once a sleeper for exactly Now()+2s exists
    // makes sure the jump lands on a waiting timer rather than on one still busy with the previous
    // tick.
    if (!clock->AwaitSleeper(clock->Now() + 2s)) return false;
    clock->Advance(2s);
    return true;
  }

  // Declared before conn, because members are built in declaration order and conn{clock} must
  // receive a constructed clock.
  const std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>();
  TScriptedNode node;
  TUserConnection conn{clock};
  int connect_success = 0, connect_fail = 0, login_success = 0, login_fail = 0, disconnects = 0;
  // Atomic because the heartbeat test reads it between ticks while the connection's timer, which
  // raises OnAddrQuery, is still running.
  std::atomic<int> address_queries = 0;
};

TEST_F(UserConnectionTest, ConnectsByAddressSignsInAndTagsTheConnection) {
  ASSERT_TRUE(conn.Connect());
  EXPECT_TRUE(conn.Connected());
  EXPECT_EQ(conn.ConnectionId(), kTestConnectionId);
  EXPECT_EQ(conn.ConnectAddress(), "127.0.0.1");
  EXPECT_EQ(conn.CompressMode(), "LZO");
  EXPECT_EQ(conn.ThisWebPort(), 8080);
  EXPECT_EQ(connect_success, 1);
  // The fixture gives the node's address directly, so Connect goes straight to it and the
  // addressing port sees nothing.
  EXPECT_TRUE(RequestsOn("addressing").empty());

  ASSERT_TRUE(conn.Login());
  EXPECT_TRUE(conn.LoggedIn());
  EXPECT_EQ(conn.SessionId(), kTestSessionId);
  EXPECT_EQ(conn.UserName(), "Administrator");
  EXPECT_EQ(login_success, 1);
  // Sign-in is the first request on the message port, so at(0) is the login parcel.
  auto login = Decode(RequestsOn("message").at(0).Image);
  EXPECT_EQ(login->GetDecryptedGoods("SystemFlag"), "Message_Request");
  EXPECT_EQ(login->GetIntegerGoods("RequestId"), ToWire(TRequestId::Login));
  EXPECT_EQ(login->GetDecryptedGoods("UserId"), "admin");
  EXPECT_EQ(login->GetDecryptedGoods("UserPassword"), kClientPassword);
  EXPECT_EQ(login->GetDecryptedGoods("NodeId"), "china");

  ASSERT_TRUE(conn.SetConnectionStrProp("PC-0042"));
  ASSERT_TRUE(conn.ClearConnectionRoleId());
  const auto tasks = RequestsOn("task");
  ASSERT_EQ(tasks.size(), 2u);
  auto set = Decode(tasks[0].Image);
  EXPECT_EQ(set->GetDecryptedGoods("SystemFlag"), "Task_Request");
  // Once signed in, the task header names the user at its node and carries the session id instead
  // of the administrator credentials checked in the next test.
  EXPECT_EQ(set->GetDecryptedGoods("RequestUserId"), "admin@china");
  EXPECT_EQ(set->GetInt64Goods("SessionId"), kTestSessionId);
  EXPECT_FALSE(set->GoodsExists("_Admin_Id"));
  EXPECT_EQ(set->GetIntegerGoods("TaskId"), ToWire(TTaskId::SetConnectionStrProp));
  EXPECT_EQ(set->GetInt64Goods("ConnectionId"), kTestConnectionId);
  EXPECT_EQ(set->GetStringGoods("StrProp"), "PC-0042");
  EXPECT_EQ(Decode(tasks[1].Image)->GetIntegerGoods("TaskId"),
            ToWire(TTaskId::ClearConnectionRoleId));

  // Disconnect resets the connection id to 0 and raises OnDisconnect exactly once.
  EXPECT_TRUE(conn.Disconnect());
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(conn.ConnectionId(), 0);
  EXPECT_EQ(disconnects, 1);
}

TEST_F(UserConnectionTest, TasksBeforeSignInCarryTheAdministratorCredentials) {
  ASSERT_TRUE(conn.Connect());
  TKvParcel request;
  PutTaskRequestHeader(request, conn, "other#china", TTaskId::ExecuteSQL);
  // The connection writes each packet as the image length, a CR, then the image, as in "8\r"
  // followed by 8 bytes in the broken-stream test; cutting up to the first CR leaves the bare
  // image that Decode loads.
  auto header = Decode([&] {
    std::string packet;
    request.SaveToPacket(packet);
    return packet.substr(packet.find('\r') + 1);
  }());
  // Before sign-in the header stands in the administrator at the root node, adding the id and
  // password as goods, and carries no session id.
  EXPECT_EQ(header->GetDecryptedGoods("RequestUserId"), "admin@Abs_Root_Node");
  EXPECT_EQ(header->GetDecryptedGoods("_Admin_Id"), "admin");
  EXPECT_EQ(header->GetDecryptedGoods("_Admin_Password"), kClientPassword);
  EXPECT_FALSE(header->GoodsExists("SessionId"));

  ASSERT_TRUE(conn.Login());
  TKvParcel signed_in;
  PutTaskRequestHeader(signed_in, conn, "other#china", TTaskId::ExecuteSQL);
  // After sign-in the header carries the public session id, which is a different value from the
  // kTestSessionId that the first test reads from SessionId().
  EXPECT_EQ(signed_in.GetInt64Goods("SessionId"), testing::kTestPublicSessionId);
}

TEST_F(UserConnectionTest, ConnectsThroughTheRootNodesAddressingService) {
  conn.SetUserNodeId("east");
  conn.SetUserNodeAddress("0.0.0.0");
  conn.SetUserNodeMsgPort(1);  // the answer's message port replaces it
  ASSERT_TRUE(conn.Connect());
  EXPECT_EQ(conn.UserNodeMsgPort(), node.MessagePort());
  EXPECT_EQ(conn.UserNodeAddress(), "127.0.0.1");
  const auto addressing = RequestsOn("addressing");
  ASSERT_EQ(addressing.size(), 1u);
  auto request = Decode(addressing[0].Image);
  EXPECT_EQ(request->GetDecryptedGoods("SystemFlag"), "Addressing_Request");
  EXPECT_EQ(request->GetIntegerGoods("TaskId"), ToWire(TTaskId::Addressing));
  EXPECT_EQ(request->GetDecryptedGoods("NodeId"), "east");
}

TEST_F(UserConnectionTest, ANodeTheRootNamedThatCannotBeReachedIsAddressedAgain) {
  conn.SetUserNodeId("east");
  conn.SetUserNodeAddress("0.0.0.0");
  // The addressing answer now names port 1, so connecting to the node it names fails with 01003
  // and the placeholder address is kept, which makes the next Connect ask again, two addressing
  // requests in all.
  node.SetAddressingMessagePort(1);  // nothing listens there
  EXPECT_FALSE(conn.Connect());
  std::u16string code, text;
  conn.TakeLastError(code, text);
  EXPECT_EQ(Narrow(code), "01003");
  EXPECT_EQ(conn.UserNodeAddress(), "0.0.0.0");

  node.SetAddressingMessagePort(node.MessagePort());
  ASSERT_TRUE(conn.Connect());
  EXPECT_EQ(conn.UserNodeMsgPort(), node.MessagePort());
  EXPECT_EQ(RequestsOn("addressing").size(), 2u);

  // A node address of the caller's own is kept and the root is not asked.
  TUserConnection own;
  testing::PointAtScriptedNode(own, node);
  own.SetUserNodeId("east");
  own.SetUserNodeAddress("127.0.0.1");
  own.SetUserNodeMsgPort(1);
  // With a real address the port stays 1 and the connect fails, yet the addressing count is still
  // 2.
  EXPECT_FALSE(own.Connect());
  EXPECT_EQ(own.UserNodeAddress(), "127.0.0.1");
  EXPECT_EQ(RequestsOn("addressing").size(), 2u);
}

TEST_F(UserConnectionTest, WrongVerifyIdLeavesTheSessionUnverified) {
  node.SetVerifyKey("not-the-key");
  // The node answers with a connection id but its verification does not match, so Connect reports
  // true while Connected() stays false.
  EXPECT_TRUE(conn.Connect());  // a connection id arrived
  EXPECT_FALSE(conn.Connected());
  // Login and tasks are refused locally with 02001 before anything is sent, which is why both the
  // task and message ports stay empty.
  EXPECT_FALSE(conn.Login());
  std::u16string code, text;
  conn.TakeLastError(code, text);
  EXPECT_EQ(Narrow(code), "02001");
  EXPECT_EQ(Narrow(text), "Not connected before user login.");
  EXPECT_FALSE(conn.SetConnectionStrProp("PC"));
  EXPECT_TRUE(RequestsOn("task").empty());
  EXPECT_TRUE(RequestsOn("message").empty());
}

TEST_F(UserConnectionTest, RefusedLoginGivesTheNodesReasonAndEndsTheSession) {
  node.SetLoginRefusal("User is locked.");
  ASSERT_TRUE(conn.Connect());
  EXPECT_FALSE(conn.Login());
  // One refused Login raises OnLoginFail twice, as counted here.
  EXPECT_EQ(login_fail, 2);
  std::u16string code, text;
  conn.TakeLastError(code, text);
  EXPECT_EQ(Narrow(code), "01001");
  EXPECT_EQ(Narrow(text), "User is locked.");
  // TakeLastError clears what it hands back: a second call returns empty code and text.
  conn.TakeLastError(code, text);
  EXPECT_TRUE(code.empty() && text.empty());
  // The session ends afterwards through the message loop, hence the pump for OnDisconnect.
  EXPECT_TRUE(PumpUntil(10s, [&] { return disconnects == 1; }));
  EXPECT_FALSE(conn.Connected());
}

TEST_F(UserConnectionTest, ConnectFailuresRecordTheirCodes) {
  TUserConnection blank;
  // A connection with no node properties fails at once with 01001.
  EXPECT_FALSE(blank.Connect());
  std::u16string code, text;
  blank.TakeLastError(code, text);
  EXPECT_EQ(Narrow(code), "01001");
  EXPECT_EQ(Narrow(text), "Invalid properties of userconnection component.");

  TUserConnection unaddressed;
  unaddressed.SetRootNodeId("china");
  unaddressed.SetRootNodeAddress("127.0.0.1");
  // The root's addressing port is closed, so the placeholder user address cannot be resolved:
  // 01002.
  unaddressed.SetRootNodeAddressingPort(1);  // nothing listens there
  unaddressed.SetUserNodeId("east");
  unaddressed.SetUserNodeAddress("0.0.0.0");
  EXPECT_FALSE(unaddressed.Connect());
  unaddressed.TakeLastError(code, text);
  EXPECT_EQ(Narrow(code), "01002");
  EXPECT_EQ(Narrow(text), "Addressing user node failed.");

  conn.SetUserNodeMsgPort(1);  // nothing listens there
  EXPECT_FALSE(conn.Connect());
  EXPECT_EQ(connect_fail, 1);
  conn.TakeLastError(code, text);
  EXPECT_EQ(Narrow(code), "01003");
  EXPECT_EQ(Narrow(text),
            "Connect to server [127.0.0.1:" + std::to_string(conn.UserNodeMsgPort()) + "] failed.");
}

TEST_F(UserConnectionTest, NodeWithoutANoticeLeavesTheComponentDisconnected) {
  node.SetSendNotice(false);
  // Connect waits for the connection, then 30 s for the notice.
  const auto notice_due = clock->Now() + 30s;
  std::thread mover([&] {
    // Waits until two sleeps have begun, then stops 1 ms short of 30 s; the second AwaitSleeper
    // shows Connect is still waiting then, and the last 1 ms makes it give up exactly at the
    // bound.
    EXPECT_TRUE(clock->AwaitSleeps(2));
    clock->Advance(30s - 1ms);
    EXPECT_TRUE(clock->AwaitSleeper(notice_due)) << "gave up before 30 s";
    clock->Advance(1ms);
  });
  EXPECT_FALSE(conn.Connect());
  mover.join();
  std::u16string code, text;
  conn.TakeLastError(code, text);
  EXPECT_EQ(Narrow(code), "01006");
  EXPECT_EQ(Narrow(text), "No connectionid received.");
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(connect_fail, 1);
  // The failed Connect also closes its socket, which the node sees as zero message connections.
  EXPECT_TRUE(PumpUntil(10s, [&] { return node.MessageConnections() == 0; }));

  node.SetSendNotice(true);  // and a later Connect starts afresh
  EXPECT_TRUE(conn.Connect());
  EXPECT_TRUE(conn.Connected());
  // A Connect that failed never raises OnDisconnect, so the count is still 0 after this successful
  // one.
  EXPECT_EQ(disconnects, 0);
}

TEST_F(UserConnectionTest, AddressQueriesFollowTheHeartbeatInterval) {
  conn.SetUserHeartbeatInterval(15);  // a query 5 s after each answer, looked for every 2 s
  int answers = 0;                    // the notice on connecting, then each answered query
  conn.OnNABArrived = [&](TUserConnection&) { ++answers; };
  ASSERT_TRUE(conn.Connect());
  // The notice that arrived while connecting was counted; starting from 0 leaves only the answered
  // queries.
  answers = 0;
  ASSERT_TRUE(NextTick());  // the first tick asks at once
  // The answers are dispatched on this thread: keep its loop turning.
  ASSERT_TRUE(PumpUntil(10s, [&] { return answers == 1; }));
  EXPECT_EQ(Decode(RequestsOn("message").at(0).Image)->GetIntegerGoods("RequestId"),
            ToWire(TRequestId::AddressQuery));
  // Answered at 2 s: the ticks at 4 s and 6 s find the answer too recent, the one at 8 s asks.
  for (int second : {4, 6, 8}) {
    // The timer waits for this tick, so the one before is over (and raised its query event).
    ASSERT_TRUE(clock->AwaitSleeper(clock->Now() + 2s)) << second;
    // At 4, 6 and 8 s only the first query has been raised, so the answer from 2 s was still too
    // recent.
    EXPECT_EQ(address_queries, 1) << second;
    clock->Advance(2s);
  }
  // The tick at 8 s sends the second address query.
  ASSERT_TRUE(node.WaitForRequests("message", 2, 10s));
  EXPECT_EQ(Decode(RequestsOn("message").at(1).Image)->GetIntegerGoods("RequestId"),
            ToWire(TRequestId::AddressQuery));
}

TEST_F(UserConnectionTest, UnansweredHeartbeatBreaksTheChannel) {
  conn.SetUserHeartbeatInterval(15);
  node.SetAnswerHeartbeats(false);
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(NextTick());
  ASSERT_TRUE(node.WaitForRequests("message", 1, 10s));
  // The answer is awaited 15 whole seconds (14.5 s, rounded).
  const auto answer_due = clock->Now() + 14500ms;
  ASSERT_TRUE(clock->AwaitSleeper(answer_due));
  // Advancing 1 ms short and finding the timer still asleep proves it did not give up early; the
  // final 1 ms triggers the break.
  clock->Advance(14500ms - 1ms);
  EXPECT_TRUE(clock->AwaitSleeper(answer_due)) << "gave up early";
  clock->Advance(1ms);
  ASSERT_TRUE(PumpUntil(10s, [&] { return disconnects == 1; }));
  EXPECT_FALSE(conn.Connected());
  // A broken channel clears the connection id just as Disconnect does.
  EXPECT_EQ(conn.ConnectionId(), 0);
  EXPECT_TRUE(PumpUntil(10s, [&] { return node.MessageConnections() == 0; }));
}

TEST_F(UserConnectionTest, PushedMessagesReachTheReceiverHookWithTheSender) {
  ASSERT_TRUE(conn.Connect());
  std::vector<std::pair<TResponseId, std::string>> received;
  int owner = 0;
  // The hook is registered under the owner's address, and the same address removes it.
  conn.SetReceiverHook(&owner, [&](TKvParcel& parcel, const std::string& sender) {
    received.emplace_back(static_cast<TResponseId>(parcel.GetIntegerGoods("ResponseId")), sender);
  });
  TKvParcel notice;
  notice.SetCipherKey(kTestKey);
  notice.PutIntegerGoods("ResponseId", ToWire(TResponseId::AllConnectionsMessage));
  notice.PutEncryptedGoods("FromUserId", "ops@china");
  // The sender passed to the hook is FromUserId when the parcel has it; the second parcel has none
  // and arrives as "system@china".
  node.Push(notice);
  TKvParcel offline;
  offline.SetCipherKey(kTestKey);
  offline.PutIntegerGoods("ResponseId", ToWire(TResponseId::RootNodeConnected));
  node.Push(offline);
  ASSERT_TRUE(PumpUntil(10s, [&] { return received.size() == 2; }));
  EXPECT_EQ(received[0],
            std::make_pair(TResponseId::AllConnectionsMessage, std::string("ops@china")));
  EXPECT_EQ(received[1],
            std::make_pair(TResponseId::RootNodeConnected, std::string("system@china")));
  conn.RemoveReceiverHook(&owner);
}

TEST_F(UserConnectionTest, TwoPacketsInOneReadAreBothDispatched) {
  ASSERT_TRUE(conn.Connect());
  std::vector<TResponseId> received;
  int owner = 0;
  conn.SetReceiverHook(&owner, [&](TKvParcel& parcel, const std::string&) {
    received.push_back(static_cast<TResponseId>(parcel.GetIntegerGoods("ResponseId")));
  });
  std::string both;
  for (TResponseId id :
       {TResponseId::OneConnectionMessage, TResponseId::IntPropConnectionsMessage}) {
    TKvParcel message;
    message.SetCipherKey(kTestKey);
    message.PutIntegerGoods("ResponseId", ToWire(id));
    std::string packet;
    message.SaveToPacket(packet);
    both += packet;
  }
  // Both packets go out in a single write, so the reader must split them by their length prefixes
  // and dispatch them in order, keeping the channel up.
  node.PushRaw(both);
  ASSERT_TRUE(PumpUntil(10s, [&] { return received.size() == 2; }));
  EXPECT_EQ(received, (std::vector<TResponseId>{TResponseId::OneConnectionMessage,
                                                TResponseId::IntPropConnectionsMessage}));
  EXPECT_TRUE(conn.Connected());
}

TEST_F(UserConnectionTest, BrokenStreamsBreakTheChannel) {
  // Each case is malformed differently: a length of 8 followed by 8 zero bytes and no goods, 33
  // digits with no CR inside the first 32 bytes, and a zero-length image.
  const std::string cases[] = {
      std::string("8\r") + std::string(8, '\0'),  // an image without goods
      std::string(33, '9'),                       // no CR within 32 bytes
      "0\r",
  };
  for (const auto& bytes : cases) {
    disconnects = 0;
    // Each pass reconnects after the previous case broke the channel, and the disconnect count is
    // reset for it.
    ASSERT_TRUE(conn.Connect());
    node.PushRaw(bytes);
    EXPECT_TRUE(PumpUntil(10s, [&] { return disconnects == 1; })) << bytes.size();
    EXPECT_FALSE(conn.Connected());
  }
}

TEST_F(UserConnectionTest, StandbyRootTakesOverWhenTheRootFails) {
  conn.SetRootNodeAddress("127.0.0.2");  // the node listens on 127.0.0.1 only
  conn.SetStandbyRootNodeAddress("127.0.0.1");
  ASSERT_TRUE(conn.Connect());
  EXPECT_TRUE(conn.Connected());
  EXPECT_EQ(conn.ConnectAddress(), "127.0.0.1");
  EXPECT_EQ(connect_fail, 0);
  EXPECT_EQ(connect_success, 1);
}

TEST_F(UserConnectionTest, FailedStandbyRecordsItsCodes) {
  conn.SetRootNodeAddress("127.0.0.2");  // the node listens on 127.0.0.1 only
  const struct {
    const char* Standby;
    const char* Code;
    const char* Text;
  } cases[] = {
      {"no-such-host.invalid", "01005", "Addressing target node failed."},
      {"127.0.0.3", "01007", "Connect to node server failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Standby);
    connect_fail = 0;
    conn.SetStandbyRootNodeAddress(c.Standby);
    EXPECT_FALSE(conn.Connect());
    EXPECT_FALSE(conn.Connected());
    EXPECT_EQ(connect_fail, 1);
    std::u16string code, text;
    conn.TakeLastError(code, text);
    EXPECT_EQ(Narrow(code), c.Code);
    EXPECT_EQ(Narrow(text), c.Text);
  }
  EXPECT_EQ(connect_success, 0);
}

TEST_F(UserConnectionTest, BalanceQueriesFollowTheirIntervalAndIntraWebSendsNothing) {
  int load_end = 0;
  conn.OnLoadQueryEnd = [&](TUserConnection&) { ++load_end; };
  conn.SetBalanceQueryEnabled(true);
  conn.SetBalanceQueryInterval(60);
  ASSERT_TRUE(conn.Connect());
  // On the first tick both queries go out, address query before load query, and OnLoadQueryEnd
  // marks the load answer's arrival.
  ASSERT_TRUE(NextTick());
  ASSERT_TRUE(PumpUntil(10s, [&] { return load_end == 1; }));
  std::vector<TRequestId> ids;
  for (const auto& r : RequestsOn("message"))
    ids.push_back(static_cast<TRequestId>(Decode(r.Image)->GetIntegerGoods("RequestId")));
  EXPECT_EQ(ids, (std::vector<TRequestId>{TRequestId::AddressQuery,
                                          TRequestId::LoadQuery}));  // both on the first tick
  // The node's load answer lists one node, n1.
  ASSERT_EQ(conn.BalanceList().size(), 1u);
  EXPECT_EQ(conn.BalanceList()[0].NodeId, "n1");
  EXPECT_TRUE(conn.Disconnect());

  // Inside the intranet the heartbeat timer never runs: it does not even wait for a tick (an
  // enabled one would do so at once).
  conn.SetInIntraWeb(true);
  ASSERT_TRUE(conn.Connect());
  // Advancing by zero drops the waits recorded for the earlier connection's timer, so the check
  // below can only see a new one.
  clock->Advance(0s);  // forgets the earlier timer's waits
  // With a 500 ms limit this returns false when no timer sleeps, and the message count stays at
  // the two requests from before.
  EXPECT_FALSE(clock->AwaitSleeper(clock->Now() + 2s, 500ms));
  EXPECT_EQ(RequestsOn("message").size(), 2u);
}

TEST_F(UserConnectionTest, ChannelWatchesHearTheChannelGoAndComeBack) {
  // Non-blocking, so reading an unsignalled eventfd fails at once instead of hanging; a successful
  // read returns the whole count and resets it to zero.
  const int watch = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  conn.AddChannelWatch(watch);
  const auto signalled = [watch] {
    std::uint64_t count;
    return read(watch, &count, sizeof count) == sizeof count;
  };
  ASSERT_TRUE(conn.Connect());
  // Connecting signals the watch once, losing the channel signals it again, and reconnecting
  // signals it a third time.
  EXPECT_TRUE(signalled());
  node.DropMessageConnections();
  ASSERT_TRUE(PumpUntil(10s, [&] { return disconnects == 1; }));
  EXPECT_TRUE(signalled());
  ASSERT_TRUE(conn.Connect());
  EXPECT_TRUE(signalled());

  conn.RemoveChannelWatch(watch);
  EXPECT_TRUE(conn.Disconnect());
  // With the watch removed, Disconnect no longer signals it.
  EXPECT_FALSE(signalled());
  close(watch);
}

TEST_F(UserConnectionTest, WorkerThreadConnectsAndTheMainThreadHearsTheNodeGo) {
  // As the client does it: a worker connects and signs in, then ends; the main loop runs on.
  bool connected = false, logged_in = false, done = false;
  auto main_loop = MessageLoop::Current();
  std::thread worker([&] {
    const bool c = conn.Connect();
    const bool l = c && conn.Login() && conn.SetConnectionStrProp("PC-7");
    // c and l are copied into the task because the worker's locals end before the main loop runs
    // it.
    main_loop->Post([&, c, l] {
      connected = c;
      logged_in = l;
      done = true;
    });
  });
  ASSERT_TRUE(PumpUntil(10s, [&] { return done; }));
  worker.join();
  EXPECT_TRUE(connected);
  EXPECT_TRUE(logged_in);
  EXPECT_EQ(login_success, 1);

  node.DropMessageConnections();
  // The drop is heard on the main thread's loop even though the connection was made on the worker,
  // and it clears the sign-in as well.
  ASSERT_TRUE(PumpUntil(10s, [&] { return disconnects == 1; }));
  EXPECT_FALSE(conn.Connected());
  EXPECT_FALSE(conn.LoggedIn());
}

}  // namespace
}  // namespace ferrolin
