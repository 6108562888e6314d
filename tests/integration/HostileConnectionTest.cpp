// ferrolin-node against hostile peers at the connection level, each holding nothing but the
// credentials every desktop client carries: many connections with unfinished packets, many idle
// connections from one address, tasks on another client's connection, and operator passwords
// guessed between successful client sign-ins, a lock that keeps a starting node waiting. Each is
// held within bounds, and a normal client is still served afterwards.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "middleware/protocol/WireIds.h"
#include "tests/integration/NodeProcess.h"
#include "tests/integration/PostgresServer.h"

namespace ferrolin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBusyCode = "0900007";
constexpr const char* kThrottledCode = "0900006";

void TaskHeader(TKvParcel& p, TTaskId taskId, const std::string& id, const std::string& password) {
  p.SetCipherKey(kTransferKey);
  p.PutEncryptedGoods("SystemFlag", "Task_Request");
  p.PutEncryptedGoods("RequestUserId", id + "@Abs_Root_Node");
  p.PutEncryptedGoods("_Admin_Id", id);
  p.PutEncryptedGoods("_Admin_Password", password);
  p.PutIntegerGoods("TaskId", ToWire(taskId));
}

void MessageRequest(TKvParcel& p, TRequestId requestId) {
  p.SetCipherKey(kTransferKey);
  p.PutEncryptedGoods("SystemFlag", "Message_Request");
  p.PutIntegerGoods("RequestId", ToWire(requestId));
}

class HostileConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node.Running()) ExpectServesANormalClient("127.0.0.1");
    node.Stop();
    EXPECT_EQ(node.SanitizerReport(), "");
  }

  void StartNode(const std::string& conf = "") {
    if (!conf.empty()) std::ofstream(fs::path(node.DataDir) / "ferrolin-node.conf") << conf;
    ASSERT_TRUE(node.Start()) << "ferrolin-node did not come up";
  }

  // The task's answer, sent from `from`; false when none came.
  bool Task(TKvParcel& request, TKvParcel& answer, const char* from = "127.0.0.1") {
    TRawPeer peer(kTaskChannelLimits);
    return peer.Connect(node.TaskPort, from) && peer.SendParcel(request) &&
           peer.Receive(answer, kTransferKey, 30s);
  }

  // A message connection's id from its connection notice; 0 when none came.
  std::int64_t Attach(TRawPeer& peer, const char* from = "127.0.0.1") {
    TKvParcel notice;
    if (!peer.Connect(node.MessagePort, from) || !peer.Receive(notice, kTransferKey)) return 0;
    return notice.GetInt64Goods("ConnectionId");
  }

  bool SignIn(TRawPeer& peer) {
    TKvParcel login, answer;
    MessageRequest(login, TRequestId::Login);
    login.PutEncryptedGoods("UserId", "admin");
    login.PutEncryptedGoods("UserPassword", kAdminPassword);
    login.PutEncryptedGoods("NodeId", "china");
    return peer.SendParcel(login) && peer.Receive(answer, kTransferKey) &&
           answer.GetBooleanGoods("ProcessResult");
  }

  // The address query a client sends as its heartbeat while not signed in; true when answered.
  bool Answers(TRawPeer& peer) {
    TKvParcel query, answer;
    MessageRequest(query, TRequestId::AddressQuery);
    return peer.SendParcel(query) && peer.Receive(answer, kTransferKey) &&
           answer.GetIntegerGoods("ResponseId") == ToWire(TResponseId::ConnectionNotice);
  }

  // A connection-property task with the client's credentials, as the desktop client tags its
  // connection; the answer's ProcessResult.
  bool Tag(TTaskId taskId, std::int64_t connectionId, const char* from,
           const std::string& value = "") {
    TKvParcel request, answer;
    TaskHeader(request, taskId, "admin", kAdminPassword);
    request.PutInt64Goods("ConnectionId", connectionId);
    if (taskId == TTaskId::SetConnectionStrProp) request.PutStringGoods("StrProp", value);
    if (taskId == TTaskId::SetConnectionRoleId) request.PutStringGoods("RoleId", value);
    return Task(request, answer, from) && answer.GetBooleanGoods("ProcessResult");
  }

  // A task signed as `id`; the answer's error code ("" when it succeeded or did not come).
  std::string SignedTaskError(const std::string& id, const std::string& password,
                              const char* from) {
    TKvParcel request, answer;
    TaskHeader(request, TTaskId::FileSize, id, password);
    request.PutWideStringGoods("FileName", u"upgradefiles\\qntupgrade.ini");
    if (!Task(request, answer, from)) return "no answer";
    return answer.GetBooleanGoods("ProcessResult") ? "" : answer.GetDecryptedGoods("ErrorCode");
  }

  std::string OperatorPassword() const {
    std::ifstream file(fs::path(node.DataDir) / "ferrolin-node.operator");
    for (std::string line; std::getline(file, line);) {
      if (line.starts_with("operator = ")) return line.substr(11);
    }
    return {};
  }

  void ExpectServesANormalClient(const char* from) {
    SCOPED_TRACE(std::string("a normal client from ") + from);
    TRawPeer peer;
    const std::int64_t id = Attach(peer, from);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(Tag(TTaskId::SetConnectionStrProp, id, from, "PC-NORMAL"));
    EXPECT_TRUE(SignIn(peer));
  }

  TNodeProcess node;
};

TEST_F(HostileConnectionTest, UnfinishedPacketsOfUnsignedPeersShareOneBudget) {
  constexpr int kBudgetMiB = 32;
  StartNode("unsigned_input_budget = " + std::to_string(kBudgetMiB) + "\n");
  // Nearly the largest image the task port takes, all but its last bytes.
  const std::size_t announced = (1u << 20) - 1024;
  const std::string unfinished =
      std::to_string(announced) + "\r" + std::string(announced - 64, 'x');
  std::vector<std::unique_ptr<TRawPeer>> peers;
  node.ResetPeakMemory();
  const std::int64_t before = node.PeakMemoryKiB();
  int refused = 0;
  for (int i = 0; i < 500; ++i) {
    auto& peer = *peers.emplace_back(std::make_unique<TRawPeer>(kTaskChannelLimits));
    ASSERT_TRUE(peer.Connect(node.TaskPort));
    // Refused peers are told so and stop reading; what they were still sending is dropped.
    peer.SendBytes(unfinished);
  }
  for (auto& peer : peers) {
    TKvParcel answer;
    if (!peer->Receive(answer, kTransferKey, 50ms)) continue;
    EXPECT_FALSE(answer.GetBooleanGoods("ProcessResult"));
    EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), kBusyCode);
    ++refused;
  }
  const std::int64_t growth = node.PeakMemoryKiB() - before;
  std::cout << "[ peak ] 500 unfinished 1 MiB task packets: +" << growth / 1024 << " MiB, "
            << refused << " refused\n";
  EXPECT_GT(refused, 0);
  // The budget, what the heap keeps of buffers that grew by doubling, and a small allowance per
  // connection; taken up unbounded, the packets would cost 500 MiB.
  if (kMemoryIsMeaningful) {
    EXPECT_LT(growth, 3 * kBudgetMiB * 1024);
  }
  // Meanwhile a client's small request is answered at once, as is a new client.
  TKvParcel request, answer;
  TaskHeader(request, TTaskId::FileSize, "admin", kAdminPassword);
  request.PutWideStringGoods("FileName", u"upgradefiles\\none.ini");
  ASSERT_TRUE(Task(request, answer));
  EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), "0903302");
  ExpectServesANormalClient("127.0.0.2");
}

TEST_F(HostileConnectionTest, OneAddressCannotTakeTheNodesDescriptors) {
  // As many descriptors as a default system gives a process; a quarter of them per address.
  node.DescriptorLimit = 1024;
  StartNode();
  std::vector<std::unique_ptr<TRawPeer>> idle;
  int served = 0;
  for (int i = 0; i < 1100; ++i) {
    auto& peer = *idle.emplace_back(std::make_unique<TRawPeer>());
    if (Attach(peer, "127.0.0.1") != 0) ++served;
  }
  std::cout << "[ conns ] 1,100 idle connections from one address: " << served << " served\n";
  EXPECT_LE(served, 256);
  // A client from another address signs in all the same.
  ExpectServesANormalClient("127.0.0.2");
}

TEST_F(HostileConnectionTest, IdleConnectionsThatNeverSignedInAreClosedWithinSeconds) {
  StartNode("unsigned_idle_timeout = 1\nidle_timeout = 600\n");
  TRawPeer signedIn, tagged, idleTask, silent;
  ASSERT_NE(Attach(signedIn), 0);
  ASSERT_TRUE(SignIn(signedIn));
  const std::int64_t taggedId = Attach(tagged);
  ASSERT_TRUE(Tag(TTaskId::SetConnectionStrProp, taggedId, "127.0.0.1", "PC-1"));
  ASSERT_TRUE(idleTask.Connect(node.TaskPort));
  ASSERT_NE(Attach(silent), 0);
  // Watched by one wheel: had the others counted as never signed in, they would have gone first.
  EXPECT_TRUE(silent.ClosedByPeer(10s));
  EXPECT_TRUE(idleTask.ClosedByPeer(10s));
  EXPECT_TRUE(Answers(signedIn));
  EXPECT_TRUE(Answers(tagged));
}

TEST_F(HostileConnectionTest, ConnectionPropertiesChangeOnlyFromTheConnectionsOwnAddress) {
  StartNode();
  TRawPeer victim, attacker;
  const std::int64_t victimId = Attach(victim, "127.0.0.1");
  const std::int64_t attackerId = Attach(attacker, "127.0.0.2");
  ASSERT_NE(victimId, 0);
  ASSERT_NE(attackerId, 0);
  // Nobody learns a neighbour's id from their own.
  EXPECT_GT(std::llabs(attackerId - victimId), std::int64_t{1} << 32);
  ASSERT_TRUE(Tag(TTaskId::SetConnectionStrProp, victimId, "127.0.0.1", "PC-VICTIM"));

  const struct {
    TTaskId taskId;
    const char* value;
  } cases[] = {{TTaskId::ClearConnectionStrProp, ""},
               {TTaskId::SetConnectionStrProp, "PC-ATTACKER"},
               {TTaskId::ClearConnectionRoleId, ""},
               {TTaskId::SetConnectionRoleId, "9.99"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ToWire(c.taskId));
    EXPECT_FALSE(Tag(c.taskId, victimId, "127.0.0.2", c.value));
    EXPECT_TRUE(Tag(c.taskId, attackerId, "127.0.0.2", c.value));
  }
  // The victim still gets what is pushed to its computer code, and the attacker does not.
  std::string out;
  ASSERT_EQ(node.Push({"--to", "PC-VICTIM", "--title", "t", "--title-url", "u", "--nr", "n",
                       "--nr-url", "v"},
                      &out),
            0)
      << out;
  EXPECT_NE(out.find("to 1 connection"), std::string::npos) << out;
  TKvParcel notice;
  EXPECT_TRUE(victim.Receive(notice, kTransferKey));
  EXPECT_EQ(notice.GetWideStringGoods("title"), u"t");
}

TEST_F(HostileConnectionTest, OperatorGuessesAreCountedWhateverElseSucceeds) {
  StartNode();
  const std::string password = OperatorPassword();
  ASSERT_FALSE(password.empty());
  // The operator has pushed from here before the guessing began.
  ASSERT_EQ(SignedTaskError("operator", password, "127.0.0.1"), "0903302");

  // Guesses from one address, each followed by a client's successful task from the same address:
  // the client's success does not forget the guesses.
  int throttled = 0;
  for (int i = 0; i < 12; ++i) {
    if (SignedTaskError("operator", "guess" + std::to_string(i), "127.0.0.3") == kThrottledCode) {
      ++throttled;
    }
    EXPECT_EQ(SignedTaskError("admin", kAdminPassword, "127.0.0.3"), "0903302");
  }
  EXPECT_GE(throttled, 6);

  // One guess from each of many addresses: counted for the credential as well.
  int rotatedThrottled = 0;
  for (int i = 10; i < 60; ++i) {
    const std::string from = "127.0.1." + std::to_string(i);
    if (SignedTaskError("operator", "guess", from.c_str()) == kThrottledCode) ++rotatedThrottled;
  }
  EXPECT_GE(rotatedThrottled, 20);
  EXPECT_EQ(SignedTaskError("operator", password, "127.0.1.99"), kThrottledCode);
  // The operator's own address, known from its earlier success, and the clients are unaffected.
  EXPECT_EQ(SignedTaskError("operator", password, "127.0.0.1"), "0903302");
  EXPECT_EQ(SignedTaskError("admin", kAdminPassword, "127.0.1.99"), "0903302");
}

// The node's start waits on a lock of the cluster's that another session holds (as a client's
// statement could); SIGTERM ends it all the same.
TEST(HostileConnectionPostgresTest, ANodeWaitingOnALockAtItsStartEndsOnSigterm) {
  if (!TPostgresServer::Available()) GTEST_SKIP() << "PostgreSQL server programs not installed";
  TPostgresServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  const std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(server.Url().c_str()),
                                                            &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  PQclear(PQexec(holder.get(), "select pg_advisory_lock(5880)"));
  TNodeProcess node;
  node.ExtraArgs = {"--database", server.Url()};
  ASSERT_TRUE(node.Launch());
  // Returns once a session waits for an advisory lock, or fails at the deadline.
  PGresult* waited =
      PQexec(holder.get(),
             "set statement_timeout = '20s'; do $$ begin while not exists (select 1 from pg_locks "
             "where locktype = 'advisory' and not granted) loop perform pg_sleep(0.01); end loop; "
             "end $$");
  const bool waiting = PQresultStatus(waited) == PGRES_COMMAND_OK;
  PQclear(waited);
  ASSERT_TRUE(waiting) << "the node never waited on the lock";
  EXPECT_TRUE(node.StopWithin(2s));
  EXPECT_EQ(node.ExitStatus, 0);
  EXPECT_EQ(node.SanitizerReport(), "");
}

}  // namespace
}  // namespace ferrolin::testing
