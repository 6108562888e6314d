// The client's sign-in against a real ferrolin-node, measured in one run with its yardstick:
// - sign-in: from a connected session (the node's connection notice has arrived) to the day's log
//   row written: the two clear and two set connection-property tasks, the installation record's
//   query and insert, and the log row's query and insert, as the sign-in worker runs them (a new
//   computer code each time, so every sign-in is a first one);
// - yardstick: the same eight requests, built by hand, as raw round trips on one kept TCP
//   connection to the same node (so both include the node's work, its two durable inserts among
//   it).
// The geolocation lookup, an outside service, is left out. Prints the ratio (goal: at most 3).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "bench/FigureReporter.h"
#include "client/ClientContext.h"
#include "client/Product.h"
#include "client/Telemetry.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/services/DBAPool.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/UserConnection.h"
#include "platform/CodePage.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {

using testing::TNodeProcess;

constexpr int kRoundTrips = 8;

struct TSetting {
  TNodeProcess node;
  TUserConnection connection;
  std::string error;

  TSetting() {
    node.WriteSettings(testing::kBenchSqlBudget);
    if (!node.Start()) {
      error = "ferrolin-node did not come up";
      return;
    }
    testing::PointAtNode(connection, node);
    if (!connection.Connect()) error = "connect failed";
  }
};

TSetting& Setting() {
  static TSetting setting;
  return setting;
}

void SignIn(benchmark::State& state) {
  TSetting& s = Setting();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  TDBAPool pool;
  TClientContext context;
  TTelemetry telemetry(pool, s.connection, context);
  int n = 0;
  for (auto _ : state) {
    context.ComputerCode = QStringLiteral("BENCH-%1").arg(++n);
    s.connection.ClearConnectionStrProp();
    s.connection.ClearConnectionRoleId();
    s.connection.SetConnectionStrProp(context.ComputerCode.toStdString());
    s.connection.SetConnectionRoleId(ClientVersionText().toStdString());
    telemetry.WriteInstallationRecord();
    telemetry.WriteLoginLog();
  }
}

// The eight requests of one sign-in of computer `code`, built by hand.
std::vector<TKvParcel> SignInRequests(const TUserConnection& connection, const std::string& code) {
  std::vector<TKvParcel> requests(kRoundTrips);
  const auto property = [&](TKvParcel& p, TTaskId taskId, const char* goods,
                            const std::string& value) {
    PutTaskRequestHeader(p, connection, kRootNodeId, taskId);
    p.PutInt64Goods("ConnectionId", connection.ConnectionId());
    if (goods) p.PutStringGoods(goods, value);
  };
  property(requests[0], TTaskId::ClearConnectionStrProp, nullptr, {});
  property(requests[1], TTaskId::ClearConnectionRoleId, nullptr, {});
  property(requests[2], TTaskId::SetConnectionStrProp, "StrProp", code);
  property(requests[3], TTaskId::SetConnectionRoleId, "RoleId", "2.32");
  const std::u16string where = u" where computer_code='" + Utf8ToWide(code) + u"'";
  const auto sql = [&](TKvParcel& p, TTaskId taskId, const std::u16string& statement) {
    PutTaskRequestHeader(p, connection, kRootNodeId, taskId);
    p.PutEncryptedGoods("DatabaseId", "ferrolin");
    p.PutWideStringGoods(taskId == TTaskId::ExecuteSQL ? "SQLCommand" : "SqlCommand", statement);
    if (taskId == TTaskId::ExecuteSQL) p.PutIntegerGoods("CommandTimeout", 30);
    p.PutBooleanGoods("EnableBCD", false);
    if (taskId == TTaskId::QueryDataset) {
      p.PutBooleanGoods("IsAdoFormat", true);
      p.PutBooleanGoods("IsUnicode", true);
    }
    p.PutIntegerGoods("IsolationLevel", 4);
  };
  sql(requests[4], TTaskId::QueryDataset, u"select * from Table_installation" + where);
  sql(requests[5], TTaskId::ExecuteSQL,
      u"insert into Table_installation(Computer,installation_time,ip,pro,city,ver,oss,tgid,"
      u"install_type,computer_code,mac,login_end_time,login_count,zxf) values('bench',getdate(),"
      u"'','','','2.32','Linux 6.1 (Build 0)','','','" +
          Utf8ToWide(code) + u"','52-54-00-12-34-56',getdate(),1,'在线')");
  sql(requests[6], TTaskId::QueryDataset,
      u"select * from Table_loginlog" + where +
          u" and (CONVERT(varchar(10), login_timer, 120)=CONVERT(varchar(10), GETDATE(), 120))");
  sql(requests[7], TTaskId::ExecuteSQL,
      u"insert into Table_loginlog(login_timer,computer_code) values(getdate(),'" +
          Utf8ToWide(code) + u"')");
  return requests;
}

void RawTaskRoundTrips(benchmark::State& state) {
  TSetting& s = Setting();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  testing::TRawPeer peer(kTaskChannelLimits);
  if (!peer.Connect(s.node.TaskPort)) return state.SkipWithError("no task port");
  TKvParcel answer;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TKvParcel> requests = SignInRequests(s.connection, "RAW-" + std::to_string(++n));
    state.ResumeTiming();
    for (TKvParcel& request : requests) {
      if (!peer.SendParcel(request) || !peer.Receive(answer, testing::kTransferKey) ||
          !answer.GetBooleanGoods("ProcessResult")) {
        return state.SkipWithError("the node did not answer as it should");
      }
    }
  }
}

BENCHMARK(SignIn)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RawTaskRoundTrips)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void PrintFigures(const TFigureReporter& figures) {
  std::cout << "\nSign-in through the session / the same 8 tasks raw on one connection (goal: at "
               "most 3):\n";
  figures.PrintRatio("SignIn/iterations:300/real_time",
                     "RawTaskRoundTrips/iterations:300/real_time");
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  using ferrolin::TFigureReporter;
  TFigureReporter reporter(TFigureReporter::TClock::Real);
  return ferrolin::RunBenchmarks(argc, argv, reporter, [&] { ferrolin::PrintFigures(reporter); });
}
