// Task exchanges against the scripted node: framing of the answer, time-outs, a lost channel, and
// what happens to the pooled socket afterwards.
#include <gtest/gtest.h>

#include <atomic>

#include "middleware/formats/PacketFraming.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/session/SocketPool.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/UserConnection.h"
#include "tests/integration/ScriptedNode.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;
using testing::kTestKey;
using testing::TScriptedNode;

// Builds the answer body without its framing: `SaveToPacket`'s output is cut after the first CR,
// so the length prefix goes and only the image stays for the cases below to frame again. If there
// were no CR, `find` gives npos, npos + 1 wraps to 0, and the whole packet would come back.
std::string AnswerImage() {
  TKvParcel answer;
  answer.SetCipherKey(kTestKey);
  answer.PutBooleanGoods("ProcessResult", true);
  answer.PutStringGoods("Payload", "abc");
  std::string packet;
  answer.SaveToPacket(packet);
  return packet.substr(packet.find('\r') + 1);
}

std::string RequestPacket() {
  TKvParcel request;
  request.SetCipherKey(kTestKey);
  request.PutIntegerGoods("TaskId", ToWire(TTaskId::FileSize));
  std::string packet;
  request.SaveToPacket(packet);
  return packet;
}

// Right-aligns `digits` in a field of `width` with leading blanks; "57" at width 20 gives 18
// blanks then "57". `width` must be at least `digits.size()`.
std::string Padded(const std::string& digits, std::size_t width) {
  return std::string(width - digits.size(), ' ') + digits;
}

// The pool entries that lead to `port`.
std::vector<TSocketRecord> EntriesFor(int port) {
  // Copies from the process-wide pool, which every test here shares, so filtering on the node's
  // own port leaves out entries that other tests or cases left behind.
  std::vector<TSocketRecord> found;
  for (const auto& e : TSocketPool::Instance().Entries()) {
    if (e.Port == port) found.push_back(e);
  }
  return found;
}

TEST(TaskChannelTest, AnswerFramingDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::string answer;
    bool committed;
  };
  const std::string image = AnswerImage();
  // The limit case 33554433 is 32 × 1024 × 1024 + 1, one byte over 32 MiB. A blank-padded 20-byte
  // prefix before the CR is accepted, but 21 bytes with no CR are refused. A zero or non-numeric
  // length also fails.
  const Case cases[] = {
      {"well framed", BuildPacket(image), true},
      {"surplus bytes after the image", BuildPacket(image) + "surplus", true},
      {"a 20-byte prefix with leading blanks",
       Padded(std::to_string(image.size()), 20) + "\r" + image, true},
      {"21 bytes without a CR", std::string(21, '7'), false},
      {"length above 32 MiB", "33554433\r" + image, false},
      {"zero length", "0\r" + image, false},
      {"length that is not a number", "4x\r" + image, false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh node and so its own port, which is why exactly one pool entry is
    // expected per case.
    TScriptedNode node;
    node.SetTaskAnswer([&](TKvParcel&) { return c.answer; });
    std::string response;
    EXPECT_EQ(CommitTaskTo("127.0.0.1", node.TaskPort(), RequestPacket(), response, 3), c.committed)
        << c.name;
    if (c.committed) {
      EXPECT_EQ(response, image) << c.name;
    }
    // Released after success, discarded after failure.
    const auto entries = EntriesFor(node.TaskPort());
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_FALSE(entries[0].InUse) << c.name;
    // A released socket stays connected and is kept for reuse, while a discarded one keeps its
    // entry but is no longer connected.
    EXPECT_EQ(entries[0].IsConnected, c.committed) << c.name;
  }
}

TEST(TaskChannelTest, SilentNodeFailsAfterTheReceiveTimeout) {
  TScriptedNode node;
  // An empty answer makes the node send nothing, so only the receive time-out can end the
  // exchange.
  node.SetTaskAnswer([](TKvParcel&) { return std::string(); });
  std::string response = "stale";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CommitTaskTo("127.0.0.1", node.TaskPort(), RequestPacket(), response, 2));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Two whole seconds, rounded: the phase ends once 1.5 s have passed.
  EXPECT_GE(waited, 1.4);
  EXPECT_LT(waited, 2.5);
  // Once the time-out has failed the exchange, the socket is discarded rather than returned to the
  // pool.
  EXPECT_FALSE(EntriesFor(node.TaskPort()).at(0).IsConnected);
}

TEST(TaskChannelTest, ExchangeReportsWhyItFailed) {
  struct Case {
    const char* name;
    std::string answer;
    int error_code;
  };
  const Case cases[] = {
      {"answered", BuildPacket(AnswerImage()), TTaskExchange::kSuccess},
      {"silent", "", TTaskExchange::kNoResponse},
      {"bad prefix", "x\r", TTaskExchange::kNoResponse},
  };
  for (const Case& c : cases) {
    TScriptedNode node;
    node.SetTaskAnswer([&](TKvParcel&) { return c.answer; });
    TTaskExchange exchange;
    // The test drives the worker directly, so it takes the socket itself and must discard it at
    // the end of each case.
    exchange.CSocket = TSocketPool::Instance().AllocateSocket("127.0.0.1", node.TaskPort(), 8);
    ASSERT_GE(exchange.CSocket, 0);
    exchange.RequestData = RequestPacket();
    exchange.Timeout = 1;
    {
      TTaskCommonThread worker(exchange);
      worker.Start();
      MessageLoop::Current()->WaitFor(5s, [&] { return worker.Finished(); });
    }
    EXPECT_EQ(exchange.ErrorCode, c.error_code) << c.name;
    TSocketPool::Instance().DiscardSocket(exchange.CSocket);
  }
}

TEST(TaskChannelTest, NoListenerMeansNoSocket) {
  int port;
  {
    TScriptedNode gone;
    port = gone.TaskPort();
  }
  std::string response;
  // The node is gone, so the connect fails. The loop below passes trivially if the failed attempt
  // left no entry for that port.
  EXPECT_FALSE(CommitTaskTo("127.0.0.1", port, RequestPacket(), response, 2));
  const auto entries = EntriesFor(port);
  for (const auto& e : entries) EXPECT_FALSE(e.InUse || e.IsConnected);
}

class ConnectedTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::PointAtScriptedNode(conn, node);
    ASSERT_TRUE(conn.Connect());
  }

  // `node` is declared before `conn`, so `conn` is destroyed first and the node outlives the
  // connection.
  TScriptedNode node;
  TUserConnection conn;
};

TEST_F(ConnectedTaskTest, OwnerIsBusyWhileItsCommitRuns) {
  std::atomic<bool> busy_during = false;
  node.SetTaskAnswer([&](TKvParcel& request) {
    // Sampled from inside the node's handler, i.e. while the commit is still waiting for its
    // answer. It is atomic because the handler may run on another thread.
    busy_during = conn.OwnerBusy();
    TKvParcel answer;
    answer.SetCipherKey(kTestKey);
    // The node agrees only to the SetConnectionStrProp task id, so a request carrying any other id
    // is answered false.
    answer.PutBooleanGoods("ProcessResult", request.GetIntegerGoods("TaskId") ==
                                                ToWire(TTaskId::SetConnectionStrProp));
    std::string packet;
    answer.SaveToPacket(packet);
    return packet;
  });
  EXPECT_TRUE(conn.SetConnectionStrProp("PC-1"));
  EXPECT_TRUE(busy_during);
  EXPECT_FALSE(conn.OwnerBusy());
  EXPECT_FALSE(conn.ClearConnectionStrProp());  // the node said no
}

TEST_F(ConnectedTaskTest, RoleIdRefusalLeavesTheNodesError) {
  node.SetTaskAnswer([](TKvParcel&) {
    TKvParcel answer;
    answer.SetCipherKey(kTestKey);
    answer.PutBooleanGoods("ProcessResult", false);
    // Error code and text are sent as encrypted goods; `TakeLastError` must return them unchanged
    // as UTF-16.
    answer.PutEncryptedGoods("ErrorCode", "0215001");
    answer.PutEncryptedGoods("ErrorText", "Role id refused.");
    std::string packet;
    answer.SaveToPacket(packet);
    return packet;
  });
  EXPECT_FALSE(conn.SetConnectionRoleId("2.32"));
  std::u16string code, text;
  conn.TakeLastError(code, text);
  EXPECT_EQ(code, u"0215001");
  EXPECT_EQ(text, u"Role id refused.");
}

TEST_F(ConnectedTaskTest, LosingTheChannelEndsACommitAtOnce) {
  node.SetTaskAnswer([](TKvParcel&) { return std::string(); });
  auto loop = MessageLoop::Current();
  // The callback stops its own timer so it fires once; `timer` is captured by reference because it
  // is only assigned after `StartTimer` returns.
  MessageLoop::TimerId timer = loop->StartTimer(300ms, [&] {
    loop->StopTimer(timer);
    conn.Disconnect();
  });
  TKvParcel request;
  PutTaskRequestHeader(request, conn, "china", TTaskId::ExecuteSQL);
  std::string response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CommitTask(conn, "china", request, response, 30));
  // The 30 s time-out is far above 2 s, so meeting this bound shows the disconnect, not the
  // time-out, ended the commit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ConnectedTaskTest, LocateNodeAddressesOnlyNodesUnderTheRoot) {
  TNodeLocation location;
  // These three malformed identifiers must fail before any "addressing" request reaches the node,
  // which the loop over `node.Requests()` checks.
  EXPECT_FALSE(conn.LocateNode("#china", location));
  EXPECT_FALSE(conn.LocateNode("east#japan", location));
  EXPECT_FALSE(conn.LocateNode("east", location));
  for (const auto& r : node.Requests()) EXPECT_NE(r.Port, "addressing");

  ASSERT_TRUE(conn.LocateNode("east#CHINA", location));
  EXPECT_EQ(location.Address, "127.0.0.1");
  EXPECT_EQ(location.TaskPort, node.TaskPort());
  EXPECT_EQ(location.WebPort, 1880);
  const auto cache = conn.NodeCache();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].NodeId, "east#CHINA");
  EXPECT_EQ(cache[0].AddressedAddress, "127.0.0.1");

  // The plain root name resolves to the same address and task port as "east#CHINA".
  ASSERT_TRUE(conn.LocateNode("china", location));
  EXPECT_EQ(location.Address, "127.0.0.1");
  EXPECT_EQ(location.TaskPort, node.TaskPort());
}

}  // namespace
}  // namespace ferrolin
