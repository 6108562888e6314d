// Two ferrolin-node processes on one throwaway PostgreSQL server, met as clients meet them:
// sessions opened through the root addressing spread over both, statements land in the same tables,
// a push through one node reaches the sessions on the other, published files are served by both,
// and the survivor takes over the sessions of a node that was killed.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "middleware/formats/PackStream.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/session/MsgReceiver.h"
#include "middleware/session/Reconnector.h"
#include "node/commands/StatusCommand.h"
#include "platform/CodePage.h"
#include "tests/integration/NodeProcess.h"
#include "tests/integration/PostgresServer.h"

namespace ferrolin::testing {
namespace {

using namespace std::chrono_literals;

void Request(TKvParcel& p, const char* flag) {
  p.SetCipherKey(kTransferKey);
  p.PutEncryptedGoods("SystemFlag", flag);
}

void TaskRequest(TKvParcel& p, TTaskId taskId) {
  Request(p, "Task_Request");
  p.PutEncryptedGoods("RequestUserId", "admin@Abs_Root_Node");
  p.PutEncryptedGoods("_Admin_Id", "admin");
  p.PutEncryptedGoods("_Admin_Password", kAdminPassword);
  p.PutIntegerGoods("TaskId", ToWire(taskId));
}

// Statements beyond the desktop client's need the operator's credentials.
void SignAsOperator(TKvParcel& p, const TNodeProcess& node) {
  const auto [id, password] = node.OperatorCredentials();
  p.PutEncryptedGoods("_Admin_Id", id);
  p.PutEncryptedGoods("_Admin_Password", password);
}

// A signed-in session on the node the root addressing named.
struct TSession {
  TRawPeer Peer;
  int MessagePort = 0;
};

// The database as an operator sees it, and its node list's notifications.
class TDatabaseWatch {
 public:
  explicit TDatabaseWatch(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    PQclear(PQexec(conn_, "LISTEN ferrolin_nodes"));
  }
  ~TDatabaseWatch() { PQfinish(conn_); }
  bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }

  std::string Value(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return value;
  }

  // Waits on the nodes' notifications until `sql` gives `expected`, at most `limit`.
  bool WaitFor(const std::string& sql, const std::string& expected, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Value(sql) != expected) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{PQsocket(conn_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
      PQconsumeInput(conn_);
      while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
    }
    return true;
  }

 private:
  PGconn* conn_;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TPostgresServer::Available()) GTEST_SKIP() << "PostgreSQL server programs not installed";
    ASSERT_TRUE(server_.Start()) << server_.Error();
    metricsPort_ = FreePort();
    for (TNodeProcess* node : {&a_, &b_}) {
      // Clients address their user node through the root; an id of the root's own is the root.
      // Node A serves its metrics.
      std::ofstream(node->DataDir + "/ferrolin-node.conf")
          << "root_node_id = root\nnode_name = " << (node == &a_ ? "a" : "b") << "\n"
          << (node == &a_ ? "metrics = " + std::to_string(metricsPort_) + "\n" : "");
      node->ExtraArgs = {"--database", server_.Url()};
      ASSERT_TRUE(node->Start()) << "a node did not come up";
    }
    watch_ = std::make_unique<TDatabaseWatch>(server_.Url());
    ASSERT_TRUE(watch_->Ok());
    ASSERT_TRUE(watch_->WaitFor(kLiveNodes, "2", 10s));
  }
  void TearDown() override {
    for (TNodeProcess* node : {&a_, &b_}) {
      node->Stop();
      EXPECT_EQ(node->SanitizerReport(), "");
    }
  }

  // The message port the root (node A) names for user node `nodeId`.
  int Address(const char* nodeId = "china") {
    TRawPeer peer(kTaskChannelLimits);
    EXPECT_TRUE(peer.Connect(a_.AddressingPort));
    TKvParcel request, answer;
    Request(request, "Addressing_Request");
    request.PutIntegerGoods("TaskId", ToWire(TTaskId::Addressing));
    request.PutEncryptedGoods("NodeId", nodeId);
    EXPECT_TRUE(peer.SendParcel(request));
    EXPECT_TRUE(peer.Receive(answer, kTransferKey));
    EXPECT_TRUE(answer.GetBooleanGoods("ProcessResult"));
    return answer.GetIntegerGoods("MessagePort");
  }

  // Asks the root until it names `port`, for at most 20 s: the root reads the node list a moment
  // after the notification the test waited on, or at its refresh a second later, and later still
  // on a loaded machine (a count of questions runs out sooner there).
  bool RootNames(int port) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Address() == port) return true;
    }
    return false;
  }

  // As a client does: address through the root, connect (addressing again while the node named
  // cannot be reached, as the reconnector does), read the notice, sign in.
  void Open(TSession& session) {
    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
      session.MessagePort = Address();
      connected = session.Peer.Connect(session.MessagePort);
    }
    ASSERT_TRUE(connected);
    TKvParcel notice, login, answer;
    ASSERT_TRUE(session.Peer.Receive(notice, kTransferKey));
    Request(login, "Message_Request");
    login.PutIntegerGoods("RequestId", ToWire(TRequestId::Login));
    login.PutEncryptedGoods("UserId", "admin");
    login.PutEncryptedGoods("UserPassword", kAdminPassword);
    login.PutEncryptedGoods("NodeId", "china");
    ASSERT_TRUE(session.Peer.SendParcel(login));
    ASSERT_TRUE(session.Peer.Receive(answer, kTransferKey));
    ASSERT_TRUE(answer.GetBooleanGoods("ProcessResult"));
  }

  void Task(const TNodeProcess& node, TKvParcel& request, TKvParcel& answer) {
    TRawPeer peer(kTaskChannelLimits);
    ASSERT_TRUE(peer.Connect(node.TaskPort));
    ASSERT_TRUE(peer.SendParcel(request));
    ASSERT_TRUE(peer.Receive(answer, kTransferKey));
  }

  void Sql(const TNodeProcess& node, TTaskId taskId, const std::u16string& sql, TKvParcel& answer,
           bool asOperator = false) {
    TKvParcel request;
    TaskRequest(request, taskId);
    if (asOperator) SignAsOperator(request, node);
    request.PutEncryptedGoods("DatabaseId", "ferrolin");
    request.PutWideStringGoods(taskId == TTaskId::ExecuteSQL ? "SQLCommand" : "SqlCommand", sql);
    Task(node, request, answer);
  }

  // Node A's metrics.
  std::string ScrapeA() {
    int status = 0;
    std::string body;
    EXPECT_EQ(HttpGet("127.0.0.1", metricsPort_, "/metrics", 5s, status, body), "");
    EXPECT_EQ(status, 200);
    return body;
  }

  static constexpr const char* kLiveNodes = "select count(*) from ferrolin_nodes";
  int metricsPort_ = 0;
  TPostgresServer server_;
  TNodeProcess a_, b_;
  std::unique_ptr<TDatabaseWatch> watch_;
};

TEST_F(ClusterTest, TwoNodesServeAsOne) {
  ASSERT_TRUE(RootNames(b_.MessagePort));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Address("root"), a_.MessagePort);
  TSession sessions[6];
  int onA = 0, onB = 0;
  for (TSession& s : sessions) {
    ASSERT_NO_FATAL_FAILURE(Open(s));
    (s.MessagePort == a_.MessagePort ? onA : onB) += 1;
  }
  // In turn: half on each.
  EXPECT_EQ(onA, 3);
  EXPECT_EQ(onB, 3);

  // Statements through either node land in the same tables.
  for (const TNodeProcess* node : {&a_, &b_}) {
    TKvParcel answer;
    Sql(*node, TTaskId::ExecuteSQL,
        u"insert into Table_loginlog(login_timer,computer_code) values(getdate(),'" +
            std::u16string(node == &a_ ? u"via-a" : u"via-b") + u"')",
        answer);
    ASSERT_TRUE(answer.GetBooleanGoods("ProcessResult")) << answer.GetDecryptedGoods("ErrorText");
  }
  TKvParcel queried;
  Sql(b_, TTaskId::QueryDataset, u"select computer_code from Table_loginlog order by computer_code",
      queried, true);
  ASSERT_TRUE(queried.GetBooleanGoods("ProcessResult")) << queried.GetDecryptedGoods("ErrorText");
  const auto rows = AnswerRecords(queried);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->RecordCount(), 2u);
  EXPECT_EQ(rows->Value(0, "computer_code"), "via-a");
  EXPECT_EQ(rows->Value(1, "computer_code"), "via-b");

  // A push through A reaches every session on B with its exact body, beyond what a NOTIFY holds.
  const std::string longText(9000, 'n');
  std::string out;
  ASSERT_EQ(a_.Push({"--title", "通知", "--title-url", "http://t/", "--nr", longText, "--nr-url",
                     "http://n/"},
                    &out),
            0)
      << out;
  for (TSession& s : sessions) {
    TKvParcel notice;
    ASSERT_TRUE(s.Peer.Receive(notice, kTransferKey)) << "on port " << s.MessagePort;
    EXPECT_EQ(notice.GetIntegerGoods("ResponseId"), ToWire(TResponseId::AllConnectionsMessage));
    EXPECT_EQ(notice.GetWideStringGoods("title"), u"通知");
    EXPECT_EQ(notice.GetWideStringGoods("nr"), std::u16string(longText.begin(), longText.end()));
    EXPECT_EQ(notice.GetWideStringGoods("nr_url"), u"http://n/");
  }

  // B is killed: it drops out of the list, its sessions reconnect through the root to A and get
  // the next push; nothing written before is lost.
  b_.Kill();
  ASSERT_TRUE(watch_->WaitFor(kLiveNodes, "1", 15s));
  ASSERT_TRUE(RootNames(a_.MessagePort));
  for (TSession& s : sessions) {
    if (s.MessagePort != b_.MessagePort) continue;
    EXPECT_TRUE(s.Peer.ClosedByPeer());
    s.Peer.Close();
    ASSERT_NO_FATAL_FAILURE(Open(s));
    EXPECT_EQ(s.MessagePort, a_.MessagePort);
  }
  ASSERT_EQ(a_.Push({"--title", "again", "--title-url", "u", "--nr", "n", "--nr-url", "v"}, &out),
            0)
      << out;
  for (TSession& s : sessions) {
    TKvParcel notice;
    ASSERT_TRUE(s.Peer.Receive(notice, kTransferKey));
    EXPECT_EQ(notice.GetWideStringGoods("title"), u"again");
  }
  EXPECT_EQ(watch_->Value("select string_agg(computer_code, ',' order by id) from Table_loginlog"),
            "via-a,via-b");
}

// The desktop client's session: its user node found through the root, signed in, a receiver
// active and a reconnector watching.
struct TClient {
  explicit TClient(const TNodeProcess& root) {
    PointAtNode(connection, root);
    connection.SetRootNodeId("root");
    connection.SetUserNodeAddress("0.0.0.0");
    receiver.SetUserConnection(&connection);
    receiver.OnAllConnectionsMessage = [this](TKvParcel& p, const std::string&) {
      seen.push_back(p.GetWideStringGoods("nr"));
    };
    reconnector.SetUserConn(&connection);
    reconnector.SetRetryInterval(200);
    reconnector.OnReloginSuccess = [this](TReconnector&) { ++relogins; };
  }
  bool Open() {
    if (!connection.Connect() || !connection.Login()) return false;
    receiver.SetActive(true);
    reconnector.Start();
    return true;
  }

  TUserConnection connection;
  TMsgReceiver receiver;
  TReconnector reconnector;
  std::vector<std::u16string> seen;
  int relogins = 0;
};

TEST_F(ClusterTest, AClientWhoseNodeStopsReconnectsThroughTheRootToTheOther) {
  ASSERT_TRUE(RootNames(b_.MessagePort));
  // Sent in turn: one of two clients lands on B.
  TClient first(a_), second(a_);
  ASSERT_TRUE(first.Open() && second.Open());
  TClient& onB = first.connection.UserNodeMsgPort() == b_.MessagePort ? first : second;
  ASSERT_EQ(onB.connection.UserNodeMsgPort(), b_.MessagePort);

  b_.Kill();
  ASSERT_TRUE(MessageLoop::Current()->WaitFor(30s, [&] { return onB.relogins > 0; }));
  EXPECT_EQ(onB.connection.UserNodeMsgPort(), a_.MessagePort);

  const std::string body(5000, 'x');
  std::string out;
  ASSERT_EQ(a_.Push({"--title", "t", "--title-url", "u", "--nr", body, "--nr-url", "v"}, &out), 0)
      << out;
  ASSERT_TRUE(MessageLoop::Current()->WaitFor(10s, [&] { return !onB.seen.empty(); }));
  EXPECT_EQ(onB.seen, std::vector<std::u16string>{std::u16string(body.begin(), body.end())});
}

// The dataset of a QueryDataset task as XML, or the error text.
std::string DatasetXml(TKvParcel& answer) {
  if (!answer.GetBooleanGoods("ProcessResult")) return answer.GetDecryptedGoods("ErrorText");
  TMemoryStream packed, xml;
  answer.GetStreamGoods("Dataset", packed);
  if (!UnpackStream("GZIP", packed, xml)) return "not packed";
  return xml.Bytes();
}

TEST_F(ClusterTest, QueriesAnswerWithTheRecordsetOfANodeOnSqlite) {
  TNodeProcess alone;
  ASSERT_TRUE(alone.Start());
  const std::u16string statements[] = {
      u"insert into Table_installation(Computer,installation_time,ip,login_count,zxf) "
      u"values('pc','2024-05-06 07:08:09',NULL,3,'在线')",
      u"insert into Table_installation(Computer,installation_time,login_count) "
      u"values('pc2','2024-05-07 00:00:00',0)",
  };
  for (const std::u16string& statement : statements) {
    for (const TNodeProcess* node : {&a_, &alone}) {
      TKvParcel answer;
      Sql(*node, TTaskId::ExecuteSQL, statement, answer, true);
      ASSERT_TRUE(answer.GetBooleanGoods("ProcessResult")) << answer.GetDecryptedGoods("ErrorText");
    }
  }
  const std::u16string query =
      u"select id, Computer, installation_time, ip, login_count, zxf, "
      u"CONVERT(varchar(10), installation_time, 120) as day from Table_installation order by id";
  TKvParcel onPostgres, onSqlite;
  Sql(a_, TTaskId::QueryDataset, query, onPostgres, true);
  Sql(alone, TTaskId::QueryDataset, query, onSqlite, true);
  EXPECT_EQ(DatasetXml(onPostgres), DatasetXml(onSqlite));
  EXPECT_NE(DatasetXml(onSqlite).find("2024-05-06T07:08:09"), std::string::npos);
}

TEST_F(ClusterTest, PublishedFilesAreServedByEveryNode) {
  const std::string program = a_.DataDir + "/ferrolin";
  std::ofstream(program) << std::string(5000, 'p');
  std::string out;
  ASSERT_EQ(RunProgram({std::string(FERROLIN_BINARY_DIR) + "/node/ferrolin-node", "publish",
                        "--data", a_.DataDir, "--database", server_.Url(), "--rollout", "10",
                        "--version", "2.40", program},
                       &out),
            0)
      << out;
  // B copies the files on the publish's notification and notes in its row how far it got.
  const std::filesystem::path version = b_.DataDir + "/files/upgradefiles/qntupgrade.ini";
  ASSERT_TRUE(watch_->WaitFor(
      "select count(*) from ferrolin_nodes where files_seq = (select max(seq) from ferrolin_files)",
      "2", 10s));
  TKvParcel request, answer;
  TaskRequest(request, TTaskId::FileSize);
  request.PutWideStringGoods("FileName", u"upgradefiles\\ferrolin");
  Task(b_, request, answer);
  ASSERT_TRUE(answer.GetBooleanGoods("ProcessResult")) << answer.GetDecryptedGoods("ErrorText");
  EXPECT_EQ(answer.GetInt64Goods("FileSize"), 5000);
  std::ifstream copied(version);
  std::string text((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("vernumber=2.40"), std::string::npos);
  // The rollout travels with the files: every node answers by the same cohorts.
  std::ifstream rollout(b_.DataDir + "/files/upgradefiles/rollout.ini");
  const std::string state((std::istreambuf_iterator<char>(rollout)),
                          std::istreambuf_iterator<char>());
  EXPECT_NE(state.find("version=2.40\r\n"), std::string::npos) << state;
  EXPECT_NE(state.find("percent=10\r\n"), std::string::npos) << state;

  // Widened on one node, for all.
  ASSERT_EQ(RunProgram({std::string(FERROLIN_BINARY_DIR) + "/node/ferrolin-node", "rollout",
                        "--data", a_.DataDir, "--database", server_.Url(), "--percent", "50"},
                       &out),
            0)
      << out;
  ASSERT_TRUE(watch_->WaitFor(
      "select count(*) from ferrolin_nodes where files_seq = (select max(seq) from ferrolin_files)",
      "2", 10s));
  std::ifstream widened(b_.DataDir + "/files/upgradefiles/rollout.ini");
  const std::string now((std::istreambuf_iterator<char>(widened)),
                        std::istreambuf_iterator<char>());
  EXPECT_NE(now.find("percent=50\r\n"), std::string::npos) << now;
}

TEST_F(ClusterTest, ASlowCommandHoldsUpNoOtherClientAndEndsWithItsNode) {
  const auto slowCommand = [&](TRawPeer& peer, const std::u16string& sleep) {
    TKvParcel request;
    TaskRequest(request, TTaskId::ExecuteSQL);
    SignAsOperator(request, a_);
    request.PutEncryptedGoods("DatabaseId", "ferrolin");
    request.PutWideStringGoods(
        "SQLCommand",
        u"insert into Table_updatelog(computer_code,errtxt) select 'slow','x' from " + sleep);
    ASSERT_TRUE(peer.Connect(a_.TaskPort));
    ASSERT_TRUE(peer.SendParcel(request));
    const std::string running =
        "select count(*) from pg_stat_activity where state = 'active' "
        "and query like '%from " +
        WideToUtf8(sleep) + "%' and pid <> pg_backend_pid()";
    const auto since = std::chrono::steady_clock::now();
    while (watch_->Value(running) != "1" && std::chrono::steady_clock::now() - since < 10s) {
    }
  };
  TRawPeer slow(kTaskChannelLimits);
  slowCommand(slow, u"pg_sleep(3)");
  // Meanwhile node A answers its other clients: a command and the root addressing.
  TKvParcel quick;
  Sql(a_, TTaskId::ExecuteSQL,
      u"insert into Table_updatelog(computer_code,errtxt) values('quick','x')", quick);
  EXPECT_TRUE(quick.GetBooleanGoods("ProcessResult")) << quick.GetDecryptedGoods("ErrorText");
  EXPECT_GT(Address(), 0);
  TKvParcel answer;
  EXPECT_FALSE(slow.Receive(answer, kTransferKey, 0ms)) << "the slow command ended too soon";
  ASSERT_TRUE(slow.Receive(answer, kTransferKey, 10s));
  EXPECT_TRUE(answer.GetBooleanGoods("ProcessResult")) << answer.GetDecryptedGoods("ErrorText");
  EXPECT_EQ(answer.GetIntegerGoods("RecordsAffected"), 1);

  // Stopped while such a command runs, the node ends at once, and so does the statement.
  TRawPeer stopped(kTaskChannelLimits);
  slowCommand(stopped, u"pg_sleep(60)");
  EXPECT_TRUE(a_.StopWithin(5s));
  const auto since = std::chrono::steady_clock::now();
  while (watch_->Value("select count(*) from pg_stat_activity where query like '%from "
                       "pg_sleep(60)%' and state = 'active' and pid <> pg_backend_pid()") != "0") {
    ASSERT_LT(std::chrono::steady_clock::now() - since, 2s) << "the statement outlived its node";
  }
}

// The operator sees it too: each node's connections by its name, and when the link last failed.
TEST_F(ClusterTest, ALostDatabaseFailsTasksUntilItIsBack) {
  const std::u16string insert =
      u"insert into Table_updatelog(computer_code,errtxt) values('c','e')";
  ASSERT_TRUE(RootNames(b_.MessagePort)) << "node A has not seen node B";
  std::string text = ScrapeA();
  for (const char* sample : {"ferrolin_node_cluster_node_connections{node=\"a\"}",
                             "ferrolin_node_cluster_node_connections{node=\"b\"}",
                             "ferrolin_node_database_errors_total 0\n"}) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << " in\n" << text;
  }
  EXPECT_EQ(text.find("ferrolin_node_database_last_error_timestamp_seconds"), std::string::npos);

  watch_.reset();
  ASSERT_TRUE(server_.Stop()) << server_.Error();
  TKvParcel failed;
  Sql(a_, TTaskId::ExecuteSQL, insert, failed);
  EXPECT_FALSE(failed.GetBooleanGoods("ProcessResult"));
  EXPECT_EQ(failed.GetDecryptedGoods("ErrorCode"), "0910708");
  EXPECT_FALSE(failed.GetDecryptedGoods("ErrorText").empty());
  text = ScrapeA();
  const auto samples = ParseExposition(text);
  EXPECT_GE(SumOf(samples, "ferrolin_node_database_errors_total"), 1);
  EXPECT_GT(SumOf(samples, "ferrolin_node_database_last_error_timestamp_seconds"), 0) << text;
  if (const auto problems = PromtoolProblems(text)) {
    EXPECT_EQ(*problems, "") << text;
  }
  // A push that cannot reach the other nodes is refused, not half delivered.
  std::string out;
  EXPECT_EQ(a_.Push({"--title", "t", "--title-url", "u", "--nr", "n", "--nr-url", "v"}, &out), 1)
      << out;
  EXPECT_NE(out.find("could not be handed to the other nodes"), std::string::npos) << out;

  ASSERT_TRUE(server_.Start()) << server_.Error();
  for (const TNodeProcess* node : {&a_, &b_}) {
    TKvParcel done;
    Sql(*node, TTaskId::ExecuteSQL, insert, done);
    EXPECT_TRUE(done.GetBooleanGoods("ProcessResult")) << done.GetDecryptedGoods("ErrorText");
  }
}

TEST_F(ClusterTest, APushMadeWhileANodeIsCutOffReachesItsSessionsOnceItIsBack) {
  ASSERT_TRUE(RootNames(b_.MessagePort));
  TSession sessions[2];  // one on each node, in turn
  for (TSession& s : sessions) ASSERT_NO_FATAL_FAILURE(Open(s));
  ASSERT_NE(sessions[0].MessagePort, sessions[1].MessagePort);
  const auto push = [this](const char* title) {
    std::string out;
    EXPECT_EQ(a_.Push({"--title", title, "--title-url", "u", "--nr", "n", "--nr-url", "v"}, &out),
              0)
        << out;
  };
  const auto everyoneReads = [&sessions](const char* title) {
    for (TSession& s : sessions) {
      TKvParcel notice;
      ASSERT_TRUE(s.Peer.Receive(notice, kTransferKey, 20s)) << "on port " << s.MessagePort;
      EXPECT_EQ(notice.GetWideStringGoods("title"), Utf8ToWide(title));
    }
  };
  // The first push opens A's connection for pushes, which is spared below.
  push("first");
  ASSERT_NO_FATAL_FAILURE(everyoneReads("first"));

  // Every other connection of the nodes is cut and cannot come back: B hears of no push.
  watch_->Value("ALTER DATABASE ferrolin WITH ALLOW_CONNECTIONS false");
  watch_->Value(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = "
      "'ferrolin-node' AND query NOT LIKE 'WITH turn%'");
  push("while cut off");
  watch_->Value("ALTER DATABASE ferrolin WITH ALLOW_CONNECTIONS true");
  everyoneReads("while cut off");
}

TEST(ClusterStartTest, AnUnreachableDatabaseEndsTheStartWithStatusOne) {
  TNodeProcess node;
  node.ExtraArgs = {"--database", "postgresql://ferrolin:secret@127.0.0.1:" +
                                      std::to_string(FreePort()) + "/ferrolin"};
  EXPECT_FALSE(node.Start());
  std::string out;
  std::vector<std::string> argv{std::string(FERROLIN_BINARY_DIR) + "/node/ferrolin-node"};
  for (auto& a : node.PortArgs()) argv.push_back(a);
  argv.insert(argv.end(), node.ExtraArgs.begin(), node.ExtraArgs.end());
  EXPECT_EQ(RunProgram(argv, &out), 1);
  EXPECT_NE(out.find("cannot connect to the database"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << "the password is not logged";
}

}  // namespace
}  // namespace ferrolin::testing
