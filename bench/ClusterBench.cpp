// Nodes on one PostgreSQL database (a throwaway server), each figure against its yardstick in the
// same run:
//  - push fan-out: from an operator's push through node A to the last of 2 x 1,000 sessions (1,000
//    on each of two nodes) holding the notice, against the same push on one node with 2,000;
//  - ExecuteSQL of the client's installation update through a node on PostgreSQL, against the same
//    statement sent with libpq directly by this process: on the tests' server, whose commits do not
//    wait for the disk, and on one that commits durably, as a deployed server does.
// Prints median and p99 of each and the ratios.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "bench/LatencyFigures.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/services/DbAccessor.h"
#include "middleware/session/SocketPool.h"
#include "middleware/session/UserConnection.h"
#include "node/commands/PushCommand.h"
#include "node/core/NodeSettings.h"
#include "node/sql/SqlTranslator.h"
#include "platform/CodePage.h"
#include "tests/integration/NodeProcess.h"
#include "tests/integration/PostgresServer.h"

namespace ferrolin {
namespace {

using Clock = std::chrono::steady_clock;
using testing::kAdminPassword;
using testing::kTransferKey;

constexpr int kSessions = 2000;
constexpr int kPushes = 40;

// The client's installation update for `computer`.
std::string InstallationUpdate(const std::string& computer) {
  return "update Table_installation set login_end_time=getdate(),login_count=login_count+1,"
         "zxf='在线' where computer_code='" +
         computer + "'";
}

TLatencyFigures g_figures;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The tests' server, whose commits do not wait for the disk, or one that commits durably, as a
// deployed server does (there a commit's flush outweighs what the node adds).
testing::TPostgresServer& Server(bool durable = false) {
  static testing::TPostgresServer servers[2];
  static bool tried[2] = {false, false};
  testing::TPostgresServer& server = servers[durable];
  if (!tried[durable]) {
    tried[durable] = true;
    server.Durable = durable;
    if (!server.Start()) std::cerr << server.Error() << "\n";
  }
  return server;
}

bool SignIn(testing::TRawPeer& peer, int port) {
  TKvParcel notice, login, answer;
  if (!peer.Connect(port) || !peer.Receive(notice, kTransferKey)) return false;
  login.SetCipherKey(kTransferKey);
  login.PutEncryptedGoods("SystemFlag", "Message_Request");
  login.PutIntegerGoods("RequestId", ToWire(TRequestId::Login));
  login.PutEncryptedGoods("UserId", "admin");
  login.PutEncryptedGoods("UserPassword", kAdminPassword);
  login.PutEncryptedGoods("NodeId", kRootNodeId);
  return peer.SendParcel(login) && peer.Receive(answer, kTransferKey) &&
         answer.GetBooleanGoods("ProcessResult");
}

// `count` sessions on `port`, signed in with a raw peer each.
bool OpenSessions(int port, int count, std::vector<std::unique_ptr<testing::TRawPeer>>& peers) {
  for (int i = 0; i < count; ++i) {
    auto peer = std::make_unique<testing::TRawPeer>();
    if (!SignIn(*peer, port)) return false;
    peers.push_back(std::move(peer));
  }
  return true;
}

// Pushes through `pusher` and waits until every session has the notice; the time of each push.
bool MeasureFanOut(const testing::TNodeProcess& pusher,
                   std::vector<std::unique_ptr<testing::TRawPeer>>& peers,
                   std::vector<double>& samples) {
  TNodeSettings settings;
  if (!LoadNodeSettings({"--data", pusher.DataDir, "--task-port", std::to_string(pusher.TaskPort)},
                        settings)
           .empty()) {
    return false;
  }
  TNotice notice;
  notice.Title = u"bench";
  notice.Nr = std::u16string(2000, u'n');
  for (int push = 0; push < kPushes; ++push) {
    const auto start = Clock::now();
    int delivered = 0;
    std::thread sender([&] { SendPushRequest(settings, notice, delivered); });
    bool all = true;
    for (auto& peer : peers) {
      TKvParcel received;
      all = all && peer->Receive(received, kTransferKey);
    }
    samples.push_back(Micros(Clock::now() - start));
    sender.join();
    if (!all) return false;
  }
  return true;
}

void PushFanOut(benchmark::State& state, int nodes) {
  if (!testing::TPostgresServer::Available()) return state.SkipWithError("no PostgreSQL server");
  testing::TPostgresServer& server = Server();
  // A fresh database per run: no nodes or pushes of the other run.
  const std::string database = "fanout" + std::to_string(nodes);
  PGconn* admin = PQconnectdb(server.Url().c_str());
  PQclear(PQexec(admin, ("CREATE DATABASE " + database).c_str()));
  PQfinish(admin);
  std::vector<std::unique_ptr<testing::TNodeProcess>> processes;
  for (int i = 0; i < nodes; ++i) {
    auto node = std::make_unique<testing::TNodeProcess>();
    // All sessions come from one address, more than a node allows one address by default.
    std::ofstream(node->DataDir + "/ferrolin-node.conf")
        << "max_connections_per_address = " << kSessions << "\n";
    node->ExtraArgs = {"--database", server.UrlOf(database)};
    if (!node->Start()) return state.SkipWithError("ferrolin-node did not start");
    processes.push_back(std::move(node));
  }
  std::vector<std::unique_ptr<testing::TRawPeer>> peers;
  for (const auto& node : processes) {
    if (!OpenSessions(node->MessagePort, kSessions / nodes, peers)) {
      return state.SkipWithError("sessions failed");
    }
  }
  std::vector<double> samples;
  for (auto _ : state) {
    if (!MeasureFanOut(*processes[0], peers, samples)) {
      return state.SkipWithError("a push did not reach every session");
    }
  }
  g_figures.Report(state, nodes == 1 ? "push to 2000 on one node" : "push to 2 x 1000 on two nodes",
                   samples);
}

// `kept`: the task connection is reused, as it is for a client whose tasks are seconds apart (the
// pool reuses a connection only after it rested 2 s); otherwise every statement connects afresh, as
// statements sent back to back do (the client's installation record: a query, then the update).
// Fresh connections are reaped at once, as a client's few are in time: left for the pool's 30 s,
// 500 statements a second would hold 500 connections open on both sides, which no client does.
void ExecuteSqlVsLibpq(benchmark::State& state, bool kept, bool durable) {
  if (!testing::TPostgresServer::Available()) return state.SkipWithError("no PostgreSQL server");
  testing::TPostgresServer& server = Server(durable);
  testing::TNodeProcess node;
  node.ExtraArgs = {"--database", server.Url()};
  node.WriteSettings(testing::kBenchSqlBudget);
  if (!node.Start()) return state.SkipWithError("ferrolin-node did not start");
  TUserConnection connection;
  testing::PointAtNode(connection, node);
  // Signed in, as the client is when it writes its installation record.
  if (!connection.Connect() || !connection.Login()) return state.SkipWithError("no session");
  TDBAccessor accessor;
  accessor.SetUserConnection(&connection);
  accessor.SetTargetNodeId(kRootNodeId);
  accessor.SetTargetDatabaseId("ferrolin");
  // A computer of its own per run: the update must meet exactly one row.
  static int runs = 0;
  const std::string computer = "BENCH-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
  std::int32_t affected = 0;
  if (!accessor.ExecuteSQL(
          Utf8ToWide("insert into Table_installation(Computer,installation_time,ip,pro,city,ver,"
                     "oss,tgid,install_type,computer_code,mac,login_end_time,login_count,zxf) "
                     "values('bench',getdate(),'','','','2.32','Linux','','','" +
                     computer + "','',getdate(),1,'')"),
          affected)) {
    return state.SkipWithError("insert failed");
  }
  auto& pool = TSocketPool::Instance();
  pool.SetReuseDelay(std::chrono::milliseconds(kept ? 0 : 2000));
  pool.SetIdleTimeout(std::chrono::seconds(kept ? 30 : 0));
  pool.SetReapInterval(std::chrono::milliseconds(kept ? 5000 : 20));
  PGconn* direct = PQconnectdb(server.Url().c_str());
  const std::string translated = TranslateSql(InstallationUpdate(computer), TSqlDialect::Postgres);
  const std::u16string update = Utf8ToWide(InstallationUpdate(computer));
  std::vector<double> ours, yardstick;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!accessor.ExecuteSQL(update, affected) || affected != 1) {
      PQfinish(direct);
      return state.SkipWithError("ExecuteSQL failed");
    }
    ours.push_back(Micros(Clock::now() - start));
    start = Clock::now();
    PGresult* r = PQexec(direct, translated.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) {
      PQfinish(direct);
      return state.SkipWithError("direct update failed");
    }
    yardstick.push_back(Micros(Clock::now() - start));
  }
  PQfinish(direct);
  pool.SetReuseDelay(std::chrono::milliseconds(2000));
  pool.SetIdleTimeout(std::chrono::seconds(30));
  pool.SetReapInterval(std::chrono::milliseconds(5000));
  const std::string kind =
      std::string(kept ? ", kept task connection" : ", fresh task connections") +
      (durable ? ", durable commits" : "");
  g_figures.Report(state, "ExecuteSQL through the node" + kind, ours);
  g_figures.Report(state, "libpq directly" + kind, yardstick);
}

BENCHMARK_CAPTURE(PushFanOut, OneNode, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PushFanOut, TwoNodes, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
// Enough statements for a steady median on a noisy machine.
void StatementRuns(benchmark::internal::Benchmark* runs) {
  runs->Iterations(3000)->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(ExecuteSqlVsLibpq, Kept, true, false)->Apply(StatementRuns);
BENCHMARK_CAPTURE(ExecuteSqlVsLibpq, Fresh, false, false)->Apply(StatementRuns);
BENCHMARK_CAPTURE(ExecuteSqlVsLibpq, KeptDurable, true, true)->Apply(StatementRuns);
BENCHMARK_CAPTURE(ExecuteSqlVsLibpq, FreshDurable, false, true)->Apply(StatementRuns);

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> ratios;
  for (const char* figure : {" median us", " p99 us"}) {
    ratios.emplace_back(std::string("push to 2 x 1000 on two nodes") + figure,
                        std::string("push to 2000 on one node") + figure);
  }
  for (const char* kind :
       {", kept task connection", ", fresh task connections",
        ", kept task connection, durable commits", ", fresh task connections, durable commits"}) {
    for (const char* figure : {" median us", " p99 us"}) {
      ratios.emplace_back(std::string("ExecuteSQL through the node") + kind + figure,
                          std::string("libpq directly") + kind + figure);
    }
  }
  return ferrolin::RunLatencyBenchmarks(argc, argv, ferrolin::g_figures, ratios);
}
