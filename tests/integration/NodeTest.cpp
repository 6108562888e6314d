// ferrolin-node as a client meets it: a child process on free loopback ports, spoken to over raw
// sockets, and `ferrolin-node push`.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "middleware/formats/KvCommon.h"
#include "middleware/protocol/WireIds.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin::testing {
namespace {

// A task id no node answers.
constexpr auto kUnknownTask = static_cast<TTaskId>(4242);

// A message-channel request: the SystemFlag enciphered with the transfer key, and the RequestId as
// a plain integer.
void MessageRequest(TKvParcel& p, TRequestId requestId) {
  p.SetCipherKey(kTransferKey);
  p.PutEncryptedGoods("SystemFlag", "Message_Request");
  p.PutIntegerGoods("RequestId", ToWire(requestId));
}

// The password is a parameter so that cases can send a wrong one; the other fields always name the
// admin.
void TaskRequest(TKvParcel& p, TTaskId taskId, const std::string& password = kAdminPassword) {
  p.SetCipherKey(kTransferKey);
  p.PutEncryptedGoods("SystemFlag", "Task_Request");
  p.PutEncryptedGoods("RequestUserId", "admin@Abs_Root_Node");
  p.PutEncryptedGoods("_Admin_Id", "admin");
  p.PutEncryptedGoods("_Admin_Password", password);
  p.PutIntegerGoods("TaskId", ToWire(taskId));
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.Start()) << "ferrolin-node did not come up"; }
  // Sanitizer builds of the node report into its log; a report fails the test.
  void TearDown() override {
    node.Stop();
    EXPECT_EQ(node.SanitizerReport(), "");
  }

  // Connects a message peer and reads its connection notice.
  std::int64_t Attach(TRawPeer& peer) {
    // EXPECT rather than ASSERT, because gtest's ASSERT works only in functions that return void.
    // On failure the caller goes on, and its later checks fail.
    EXPECT_TRUE(peer.Connect(node.MessagePort));
    TKvParcel notice;
    EXPECT_TRUE(peer.Receive(notice, kTransferKey));
    // Reading the notice here means the next packet read on this peer is the answer to the
    // caller's own request.
    EXPECT_EQ(notice.GetIntegerGoods("ResponseId"), ToWire(TResponseId::ConnectionNotice));
    return notice.GetInt64Goods("ConnectionId");
  }

  // Runs one task on a fresh task connection.
  void Task(TKvParcel& request, TKvParcel& answer) {
    // One task per fresh connection. A failing ASSERT returns from this helper only, leaving
    // `answer` empty.
    TRawPeer peer(kTaskChannelLimits);
    ASSERT_TRUE(peer.Connect(node.TaskPort));
    ASSERT_TRUE(peer.SendParcel(request));
    ASSERT_TRUE(peer.Receive(answer, kTransferKey));
  }

  TNodeProcess node;
};

TEST_F(NodeTest, ConnectionNoticeProvesTheTransferKey) {
  TRawPeer peer;
  ASSERT_TRUE(peer.Connect(node.MessagePort));
  TKvParcel notice;
  ASSERT_TRUE(peer.Receive(notice, kTransferKey));
  EXPECT_EQ(notice.GetIntegerGoods("ResponseId"), ToWire(TResponseId::ConnectionNotice));
  EXPECT_TRUE(notice.GetBooleanGoods("ProcessResult"));
  const std::int64_t id = notice.GetInt64Goods("ConnectionId");
  ASSERT_NE(id, 0);
  // Decoded with the decimal connection id as key, ConnectionVerifyId yields the transfer key,
  // which proves the node holds that key.
  EXPECT_EQ(DecodeKeyedHex(notice.GetStringGoods("ConnectionVerifyId"), std::to_string(id)),
            kTransferKey);
  EXPECT_EQ(notice.GetStringGoods("CompressMode"), "GZIP");

  // A second connection gets its own id; an address query repeats the notice with the same id.
  TRawPeer other;
  // The second connection's id must differ from the first's.
  EXPECT_NE(Attach(other), id);
  TKvParcel query, answer;
  // An AddressQuery on the first connection gets a ConnectionNotice again, carrying that
  // connection's id rather than the second's.
  MessageRequest(query, TRequestId::AddressQuery);
  ASSERT_TRUE(peer.SendParcel(query));
  ASSERT_TRUE(peer.Receive(answer, kTransferKey));
  EXPECT_EQ(answer.GetIntegerGoods("ResponseId"), ToWire(TResponseId::ConnectionNotice));
  EXPECT_EQ(answer.GetInt64Goods("ConnectionId"), id);
}

TEST_F(NodeTest, SignInHeartbeatAndBalance) {
  struct TCase {
    const char* user;
    const char* password;
    const char* nodeId;
    bool accepted;
  };
  // Only the exact admin, the exact password and the node id "china", in any case, are accepted.
  const TCase cases[] = {
      {"admin", kAdminPassword, "china", true},
      {"ADMIN", kAdminPassword, "CHINA", true},           // ids without regard to case
      {"admin", "3a62da6eebdef40485a5", "china", false},  // the password is exact
      {"nobody", kAdminPassword, "china", false},
      {"admin", kAdminPassword, "elsewhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password + "/" + c.nodeId);
    TRawPeer peer;
    // A fresh message connection per case. Attach consumes the notice, so the next answer read is
    // the login's.
    Attach(peer);
    TKvParcel login, answer;
    MessageRequest(login, TRequestId::Login);
    login.PutEncryptedGoods("UserId", c.user);
    login.PutEncryptedGoods("UserPassword", c.password);
    login.PutEncryptedGoods("NodeId", c.nodeId);
    ASSERT_TRUE(peer.SendParcel(login));
    ASSERT_TRUE(peer.Receive(answer, kTransferKey));
    EXPECT_EQ(answer.GetIntegerGoods("ResponseId"), ToWire(TResponseId::LoginAnswer));
    ASSERT_EQ(answer.GetBooleanGoods("ProcessResult"), c.accepted);
    if (!c.accepted) {
      // A refusal must carry a FailReason and skips the session checks.
      EXPECT_FALSE(answer.GetDecryptedGoods("FailReason").empty());
      continue;
    }
    const std::int64_t session = answer.GetInt64Goods("SessionId");
    EXPECT_NE(session, 0);
    EXPECT_NE(answer.GetInt64Goods("PublicSessionId"), 0);
    // NodeList is text with CR-ended lines.
    EXPECT_NE(answer.GetBinaryGoods("NodeList").find('\r'), std::string::npos);

    // The session id itself is accepted and the next value is refused, so only the exact id keeps
    // the session alive.
    for (const std::int64_t sent : {session, session + 1}) {
      TKvParcel beat, beatAnswer;
      MessageRequest(beat, TRequestId::Heartbeat);
      beat.PutInt64Goods("SessionId", sent);
      ASSERT_TRUE(peer.SendParcel(beat));
      ASSERT_TRUE(peer.Receive(beatAnswer, kTransferKey));
      EXPECT_EQ(beatAnswer.GetIntegerGoods("ResponseId"), ToWire(TResponseId::HeartbeatAnswer));
      EXPECT_EQ(beatAnswer.GetBooleanGoods("ProcessResult"), sent == session);
    }
    TKvParcel balance, balanceAnswer;
    MessageRequest(balance, TRequestId::LoadQuery);
    ASSERT_TRUE(peer.SendParcel(balance));
    ASSERT_TRUE(peer.Receive(balanceAnswer, kTransferKey));
    EXPECT_EQ(balanceAnswer.GetIntegerGoods("ResponseId"), ToWire(TResponseId::BalanceAnswer));
    const std::string list = balanceAnswer.GetBinaryGoods("BalanceNodeList");
    // The balance list holds exactly 7 tabs and ends with CR.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\t'), 7) << list;
    EXPECT_EQ(list.back(), '\r');
  }
}

TEST_F(NodeTest, AddressingAnswersForItsNodeIdsOnly) {
  // Only the node's own id "china" is answered. "Elsewhere" gets ProcessResult false, and no
  // address is checked for it.
  for (const char* nodeId : {"china", "Elsewhere"}) {
    TKvParcel request, answer;
    request.SetCipherKey(kTransferKey);
    request.PutEncryptedGoods("SystemFlag", "Addressing_Request");
    request.PutIntegerGoods("TaskId", ToWire(TTaskId::Addressing));
    request.PutEncryptedGoods("NodeId", nodeId);
    TRawPeer peer(kTaskChannelLimits);
    ASSERT_TRUE(peer.Connect(node.AddressingPort));
    ASSERT_TRUE(peer.SendParcel(request));
    ASSERT_TRUE(peer.Receive(answer, kTransferKey));
    const bool known = std::string(nodeId) == "china";
    EXPECT_EQ(answer.GetBooleanGoods("ProcessResult"), known);
    if (known) {
      EXPECT_EQ(answer.GetDecryptedGoods("IPAddress"), "127.0.0.1");
      EXPECT_EQ(answer.GetIntegerGoods("MessagePort"), node.MessagePort);
      EXPECT_EQ(answer.GetIntegerGoods("TaskPort"), node.TaskPort);
    }
  }
}

TEST_F(NodeTest, TasksAreAuthenticatedAndUnknownOnesRefused) {
  TRawPeer peer;
  // The id names a live message connection for the property tasks to act on.
  const std::int64_t id = Attach(peer);
  struct TCase {
    TTaskId taskId;
    const char* password;
    bool ok;
    const char* code;
  };
  // A wrong password and an unknown task id each give their own code; success leaves ErrorCode
  // empty.
  const TCase cases[] = {
      {TTaskId::SetConnectionStrProp, kAdminPassword, true, ""},
      {TTaskId::SetConnectionStrProp, "wrong", false, "0900002"},
      {kUnknownTask, kAdminPassword, false, "0900003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToWire(c.taskId));
    TKvParcel request, answer;
    TaskRequest(request, c.taskId, c.password);
    request.PutInt64Goods("ConnectionId", id);
    request.PutStringGoods("StrProp", "PC-1");
    Task(request, answer);
    EXPECT_EQ(answer.GetBooleanGoods("ProcessResult"), c.ok);
    EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), c.code);
  }
  {
    // A client that shuts down its sending side after the request still gets the answer.
    TKvParcel request, answer;
    TaskRequest(request, TTaskId::ClearConnectionStrProp);
    request.PutInt64Goods("ConnectionId", id);
    TRawPeer peer(kTaskChannelLimits);
    ASSERT_TRUE(peer.Connect(node.TaskPort));
    ASSERT_TRUE(peer.SendParcel(request));
    // Only the sending half closes. The node must still write the answer and then close its side,
    // which ClosedByPeer sees.
    peer.ShutdownSending();
    ASSERT_TRUE(peer.Receive(answer, kTransferKey));
    EXPECT_TRUE(answer.GetBooleanGoods("ProcessResult"));
    EXPECT_TRUE(peer.ClosedByPeer());
  }
  // A property for a connection the node does not have fails with the node's reason.
  TKvParcel request, answer;
  TaskRequest(request, TTaskId::SetConnectionRoleId);
  // id + 1000 names no connection the node holds.
  request.PutInt64Goods("ConnectionId", id + 1000);
  request.PutStringGoods("RoleId", "2.32");
  Task(request, answer);
  EXPECT_FALSE(answer.GetBooleanGoods("ProcessResult"));
  EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), "0900005");
}

// A worker writes an answer itself only while the loop holds nothing else for the connection:
// requests sent together are answered in order, and so are those sent one by one after them.
TEST_F(NodeTest, TasksOnOneConnectionAreAnsweredInOrder) {
  // `owner` keeps the connection named by ConnectionId alive. The answers come back on the
  // separate task connection below.
  TRawPeer owner;
  const std::int64_t id = Attach(owner);
  const struct {
    TTaskId taskId;
    const char* password;
    const char* code;
  } cases[] = {
      {TTaskId::SetConnectionStrProp, kAdminPassword, ""},
      {kUnknownTask, kAdminPassword, "0900003"},
      {TTaskId::SetConnectionStrProp, "wrong", "0900002"},
  };
  // Each request is built as raw packet bytes, so that several can go out in one write.
  auto packet = [&](const auto& c) {
    TKvParcel request;
    TaskRequest(request, c.taskId, c.password);
    request.PutInt64Goods("ConnectionId", id);
    request.PutStringGoods("StrProp", "PC-1");
    std::string bytes;
    request.SaveToPacket(bytes);
    return bytes;
  };
  TRawPeer peer(kMessageChannelLimits);  // keeps what follows an answer for the next one
  ASSERT_TRUE(peer.Connect(node.TaskPort));
  std::string together;
  for (const auto& c : cases) together += packet(c);
  // All three packets go in a single write, so the node receives them back to back.
  ASSERT_TRUE(peer.SendBytes(together));
  // Round 0 only reads the three answers to the joined write. Each later round sends a case and
  // reads its answer before the next, 3 + 19 × 3 = 60 answers in all, each matched to its request
  // by its error code.
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(round) + " " + std::to_string(ToWire(c.taskId)) + c.password);
      if (round > 0) {
        ASSERT_TRUE(peer.SendBytes(packet(c)));
      }
      TKvParcel answer;
      ASSERT_TRUE(peer.Receive(answer, kTransferKey));
      EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), c.code);
    }
  }
}

TEST_F(NodeTest, PushReachesEveryConnectionOrThoseWithTheStringProperty) {
  TRawPeer a, b;
  const std::int64_t idA = Attach(a);
  Attach(b);
  TKvParcel prop, answer;
  TaskRequest(prop, TTaskId::SetConnectionStrProp);
  // Only `a` gets the string property PC-A; `b` has none.
  prop.PutInt64Goods("ConnectionId", idA);
  prop.PutStringGoods("StrProp", "PC-A");
  Task(prop, answer);
  ASSERT_TRUE(answer.GetBooleanGoods("ProcessResult"));
  // Notices go to signed-in connections.
  for (TRawPeer* peer : {&a, &b}) {
    TKvParcel login, signedIn;
    MessageRequest(login, TRequestId::Login);
    login.PutEncryptedGoods("UserId", "admin");
    login.PutEncryptedGoods("UserPassword", kAdminPassword);
    login.PutEncryptedGoods("NodeId", "china");
    ASSERT_TRUE(peer->SendParcel(login));
    ASSERT_TRUE(peer->Receive(signedIn, kTransferKey));
    ASSERT_TRUE(signedIn.GetBooleanGoods("ProcessResult"));
  }

  std::string out;
  // Without --to, the notice reaches every signed-in connection, and the tool's output counts
  // them: 2 here.
  ASSERT_EQ(node.Push({"--title", "运价更新", "--title-url", "http://t/1", "--nr", "内容",
                       "--nr-url", "http://n/1"},
                      &out),
            0)
      << out;
  EXPECT_NE(out.find("to 2 connection"), std::string::npos) << out;
  for (TRawPeer* peer : {&a, &b}) {
    TKvParcel notice;
    ASSERT_TRUE(peer->Receive(notice, kTransferKey));
    EXPECT_EQ(notice.GetIntegerGoods("ResponseId"), ToWire(TResponseId::AllConnectionsMessage));
    EXPECT_EQ(notice.GetWideStringGoods("title"), u"运价更新");
    EXPECT_EQ(notice.GetWideStringGoods("title_url"), u"http://t/1");
    EXPECT_EQ(notice.GetWideStringGoods("nr"), u"内容");
    EXPECT_EQ(notice.GetWideStringGoods("nr_url"), u"http://n/1");
    EXPECT_EQ(notice.GetDecryptedGoods("FromUserId"), "operator@china");
  }

  // --to PC-A picks the connections whose string property is PC-A, and only `a` has it.
  ASSERT_EQ(node.Push({"--to", "PC-A", "--title", "one", "--title-url", "u", "--nr", "n",
                       "--nr-url", "v"},
                      &out),
            0)
      << out;
  TKvParcel notice;
  ASSERT_TRUE(a.Receive(notice, kTransferKey));
  EXPECT_EQ(notice.GetIntegerGoods("ResponseId"), ToWire(TResponseId::StrPropConnectionsMessage));
  EXPECT_EQ(notice.GetWideStringGoods("title"), u"one");
  // Nothing was sent to `b`, so its read must time out; 300 ms keeps the test short.
  EXPECT_FALSE(b.Receive(notice, kTransferKey, std::chrono::milliseconds(300)));
}

TEST_F(NodeTest, PushWithoutANodeFailsWithTheReason) {
  // With the node stopped, push finds no node and exits 1, while usage errors give 2.
  node.Stop();
  std::string out;
  EXPECT_EQ(node.Push({"--title", "t", "--title-url", "u", "--nr", "n", "--nr-url", "v"}, &out), 1);
  EXPECT_NE(out.find("no node answers"), std::string::npos) << out;
  EXPECT_EQ(node.Push({"--title-url", "u"}, &out), 2);                 // no title
  EXPECT_EQ(node.Push({"--to", "", "--title", "t"}, &out), 2);         // no code
  EXPECT_EQ(node.Push({"--title", "t", "--colour", "red"}, &out), 2);  // unknown option
}

TEST_F(NodeTest, SurvivesMalformedPacketsAndAbruptDisconnects) {
  // Each malformed packet goes on its own fresh connection after the notice, and the node must
  // close that connection.
  const std::string bad[] = {
      std::string(40, '7'),                       // no CR within the prefix limit
      "0\r",                                      // zero length
      "\r12",                                     // CR first
      "12 \rxxxxxxxxxxxx",                        // blank after the digits
      "12\rxxxxxxxxxxxx",                         // not a parcel image
      "99999999999\r",                            // far beyond any image size
      std::string("8\r") + std::string(8, '\0'),  // an empty parcel
  };
  for (const auto& bytes : bad) {
    SCOPED_TRACE(bytes.substr(0, 12));
    TRawPeer peer;
    Attach(peer);
    ASSERT_TRUE(peer.SendBytes(bytes));
    EXPECT_TRUE(peer.ClosedByPeer());
  }
  {
    // Half a packet, then gone; and a task connection that vanishes before its answer.
    TRawPeer peer;
    Attach(peer);
    // The prefix announces 500 bytes but only 3 follow, and then the peer goes away at the end of
    // the scope.
    peer.SendBytes("500\rabc");
    TRawPeer task(kTaskChannelLimits);
    ASSERT_TRUE(task.Connect(node.TaskPort));
    TKvParcel request;
    TaskRequest(request, TTaskId::SetConnectionStrProp);
    // Sent without reading the answer; the connection ends when `task` leaves the scope.
    task.SendParcel(request);
  }
  // A request with the wrong transfer key is refused; the node goes on serving.
  TRawPeer stranger;
  Attach(stranger);
  TKvParcel foreign;
  // The same flags as a real request, but enciphered with a key other than the transfer key.
  foreign.SetCipherKey("another key");
  foreign.PutEncryptedGoods("SystemFlag", "Message_Request");
  foreign.PutIntegerGoods("RequestId", ToWire(TRequestId::Heartbeat));
  ASSERT_TRUE(stranger.SendParcel(foreign));
  EXPECT_TRUE(stranger.ClosedByPeer());

  TRawPeer healthy;
  // A new connection still gets a notice and an answer, so the node has survived everything above.
  EXPECT_NE(Attach(healthy), 0);
  TKvParcel query, answer;
  MessageRequest(query, TRequestId::AddressQuery);
  ASSERT_TRUE(healthy.SendParcel(query));
  EXPECT_TRUE(healthy.Receive(answer, kTransferKey));
}

}  // namespace
}  // namespace ferrolin::testing
