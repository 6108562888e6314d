// The ferrolin program on its session with a real ferrolin-node: signing in when the node comes up,
// the installation and log rows in the node's database, the offline mark at exit, reconnection
// after the node restarts, and an exit while a connect is still waiting. Then the same program with
// a node in trouble behind fault proxies: the sign-in sequence completes after each kind of loss,
// and the exit and an upgrade's download end in time whatever the node does.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <cctype>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/ClientContext.h"
#include "client/ClientSession.h"
#include "client/ComputerCode.h"
#include "client/MachineFacts.h"
#include "client/QtMessageLoop.h"
#include "middleware/protocol/WireIds.h"
#include "platform/RegistryStore.h"
#include "tests/gui/ClientTestSupport.h"
#include "tests/integration/FaultProxy.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {

using testing::TNodeProcess;
using namespace std::chrono_literals;

constexpr int kSignInMs = 30000;
constexpr int kExitMs = 20000;
constexpr int kUpgradeWaitMs = 40000;
const QByteArray kGeoReply =
    "if(window.IPCallBack) "
    "{IPCallBack({\"ip\":\"203.0.113.7\",\"pro\":\"广东省\",\"city\":\"深圳市\"});}";

using TRow = std::map<std::string, std::string>;

class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.isValid());
    appDir_ = scratch_.path() + "/app/";
    QDir().mkpath(appDir_);
    QDir().mkpath(scratch_.path() + "/run");
    QFile::setPermissions(scratch_.path() + "/run",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QFile::copy(FERROLIN_BINARY_DIR "/client/ferrolin", appDir_ + "ferrolin"));
    ASSERT_TRUE(QFile::copy(FERROLIN_BINARY_DIR "/client/404.html", appDir_ + "404.html"));
    qputenv("FERROLIN_REGISTRY_ROOT", (scratch_.path() + "/registry").toUtf8());
    auto key = RegistryStore().OpenKey(RegistryHive::CurrentUser, "Software\\kbr", true);
    ASSERT_TRUE(key && key->WriteString("id", "tg-42"));
    geo_.SetReply("/ipJson.jsp", {"text/html; charset=utf-8", kGeoReply, {}});
    node_.AddressingPort = testing::FreePort();
    node_.TaskPort = testing::FreePort();
    node_.MessagePort = testing::FreePort();
  }

  void TearDown() override {
    if (node_.Running()) ::kill(node_.Pid(), SIGCONT);
    if (client_.state() != QProcess::NotRunning) {
      client_.kill();
      client_.waitForFinished();
    }
  }

  void WriteSettings(const QString& geoHost) {
    QFile ini(appDir_ + "confing.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[info]\r\ninstalltype=绿色版\r\n[server]\r\naddress=127.0.0.1\r\n"
                             "addressing_port=%1\r\nmessage_port=%2\r\ntask_port=%3\r\n"
                             "[hosts]\r\nportal=%4\r\ngeo=%5\r\n")
                  .arg(node_.AddressingPort)
                  .arg(messageProxy_ ? messageProxy_->Port() : node_.MessagePort)
                  .arg(taskProxy_ ? taskProxy_->Port() : node_.TaskPort)
                  .arg(geo_.Host(), geoHost)
                  .toUtf8());
  }

  void StartClient(const QString& geoHost) {
    WriteSettings(geoHost);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", scratch_.path() + "/run");  // an instance of its own
    env.insert("XDG_STATE_HOME", scratch_.path() + "/state");
    env.insert("FERROLIN_REGISTRY_ROOT", scratch_.path() + "/registry");
    client_.setProcessEnvironment(env);
    client_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client_.start(appDir_ + "ferrolin", {});
    ASSERT_TRUE(client_.waitForStarted());
  }

  // SIGTERM, as the session's end sends it; true when the client ended cleanly in time.
  bool TerminateClient() {
    ::kill(static_cast<pid_t>(client_.processId()), SIGTERM);
    return client_.waitForFinished(kExitMs) && client_.exitStatus() == QProcess::NormalExit &&
           client_.exitCode() == 0;
  }

  std::vector<TRow> Installation() {
    return node_.QueryDatabase("select * from Table_installation");
  }
  std::vector<TRow> LoginLog() { return node_.QueryDatabase("select * from Table_loginlog"); }

  bool WaitForInstallation(const char* zxf, int loginCount) {
    return QTest::qWaitFor(
        [&] {
          const auto rows = Installation();
          return rows.size() == 1 && rows[0].at("zxf") == zxf &&
                 rows[0].at("login_count") == std::to_string(loginCount) && LoginLog().size() == 1;
        },
        kSignInMs);
  }

  // Whether a notice addressed to this computer reaches one connection (the client tagged its
  // connection).
  bool Tagged() {
    std::string out;
    node_.Push({"--to", ReadComputerCode().toStdString(), "--title", "t", "--title-url", "", "--nr",
                "n", "--nr-url", ""},
               &out);
    return out.find(" to 1 connection") != std::string::npos;
  }

  // The offline marks the client sent, whether or not the node got to them.
  int OfflineMarksSent() const {
    return taskProxy_->CountRequests([](TKvParcel& request) {
      return request.GoodsExists("SQLCommand") &&
             QString::fromStdU16String(request.GetWideStringGoods("SQLCommand"))
                 .contains(QStringLiteral("zxf='下线'"));
    });
  }

  // Publishes a newer program, so that the version check starts an upgrade.
  void PublishNewerVersion() {
    const QString program = scratch_.path() + "/Tarvello.bin";
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("a new program");
    file.close();
    std::string out;
    ASSERT_EQ(node_.Publish("2.33", program.toStdString(), &out), 0) << out;
  }

  QTemporaryDir scratch_;
  QString appDir_;
  test::TLocalHttpServer geo_;
  TNodeProcess node_;
  // When set, the client reaches the node's message or task port through them.
  std::unique_ptr<testing::TFaultProxy> messageProxy_, taskProxy_;
  QProcess client_;
};

TEST_F(ClientSessionTest, SignsInOnceTheNodeIsUpAndCountsEachStart) {
  StartClient(geo_.Host());
  // The worker retries until the node is there.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return QFile::exists(appDir_ + "delCachetemp.bat"); }, kSignInMs));
  ASSERT_TRUE(node_.Start());
  ASSERT_TRUE(WaitForInstallation("在线", 1)) << node_.LogFile;

  const TRow row = Installation()[0];
  EXPECT_EQ(row.at("Computer"), GetComputerNameText().toStdString());
  EXPECT_EQ(row.at("ip"), "203.0.113.7");
  EXPECT_EQ(row.at("pro"), "广东省");
  EXPECT_EQ(row.at("city"), "深圳市");
  EXPECT_EQ(row.at("ver"), "2.32");
  EXPECT_EQ(row.at("tgid"), "tg-42");
  EXPECT_EQ(row.at("install_type"), "绿色版");
  EXPECT_EQ(row.at("computer_code"), ReadComputerCode().toStdString());
  EXPECT_EQ(row.at("oss"), GetOsVersionText().toStdString());
  EXPECT_EQ(row.at("mac"), GetMacAddress().toStdString());
  EXPECT_FALSE(row.at("installation_time").empty());
  EXPECT_EQ(LoginLog()[0].at("computer_code"), row.at("computer_code"));

  ASSERT_TRUE(TerminateClient());
  EXPECT_EQ(Installation()[0].at("zxf"), "下线");

  StartClient(geo_.Host());
  ASSERT_TRUE(WaitForInstallation("在线", 2));
  EXPECT_EQ(LoginLog().size(), 1u) << "one log row a day";
  ASSERT_TRUE(TerminateClient());
  EXPECT_EQ(Installation()[0].at("zxf"), "下线");
}

TEST_F(ClientSessionTest, AFailingGeolocationServiceLeavesTheLocationEmpty) {
  test::TLocalHttpServer broken;
  broken.SetReply("/ipJson.jsp", {"text/html", "<html>busy</html>", {}});
  ASSERT_TRUE(node_.Start());
  StartClient(broken.Host());
  ASSERT_TRUE(WaitForInstallation("在线", 1));
  const TRow row = Installation()[0];
  EXPECT_EQ(row.at("ip"), "");
  EXPECT_EQ(row.at("pro"), "");
  EXPECT_EQ(row.at("city"), "");
  EXPECT_EQ(broken.CountOf("/ipJson.jsp"), 1);
  ASSERT_TRUE(TerminateClient());
}

TEST_F(ClientSessionTest, ReconnectsAfterTheNodeRestartsWithoutNewTelemetry) {
  ASSERT_TRUE(node_.Start());
  StartClient(geo_.Host());
  ASSERT_TRUE(WaitForInstallation("在线", 1));
  const std::string code = ReadComputerCode().toStdString();
  const auto pushToThisComputer = [&] {
    std::string out;
    node_.Push({"--to", code, "--title", "t", "--title-url", "", "--nr", "n", "--nr-url", ""},
               &out);
    return out.find(" to 1 connection") != std::string::npos;
  };
  ASSERT_TRUE(QTest::qWaitFor(pushToThisComputer, kSignInMs)) << "tagged after sign-in";

  node_.Kill();
  ASSERT_TRUE(node_.Start());
  EXPECT_TRUE(QTest::qWaitFor(pushToThisComputer, kSignInMs)) << "tagged again after reconnecting";
  EXPECT_EQ(Installation()[0].at("login_count"), "1");
  EXPECT_EQ(LoginLog().size(), 1u);
  ASSERT_TRUE(TerminateClient());
  EXPECT_EQ(Installation()[0].at("zxf"), "下线");
}

TEST_F(ClientSessionTest, ExitWhileAConnectWaitsForTheNodeEndsPromptly) {
  // A message port that takes the connection but never sends the connection notice.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  node_.MessagePort = silent.serverPort();
  StartClient(geo_.Host());
  ASSERT_TRUE(QTest::qWaitFor([&] { return silent.hasPendingConnections(); }, kSignInMs));
  // Well before the connect's own 30 s wait for the notice would end it.
  EXPECT_TRUE(TerminateClient());
}

// ---- A node in trouble ----

// The INI plug-in's task: the version check reads the published version with it.
constexpr int kIniTask = ToWire(TTaskId::PluginCall);
// The file-block task of a download.
constexpr int kBlockTask = ToWire(TTaskId::FileBlock);

struct TSignInLoss {
  const char* Name;
  testing::TFault MessagePort;
  testing::TFault TaskPort;
  int GeoDelayMs;
};

void PrintTo(const TSignInLoss& loss, std::ostream* out) {
  *out << loss.Name;
}

class SignInLossTest : public ClientSessionTest,
                       public ::testing::WithParamInterface<TSignInLoss> {};

// Each kind of loss fails steps of the first sign-in; the steps are done once the session is
// back (or the node answers again), and only once.
TEST_P(SignInLossTest, TheSignInSequenceCompletesAfterTheLoss) {
  const TSignInLoss& loss = GetParam();
  messageProxy_ = std::make_unique<testing::TFaultProxy>(node_.MessagePort);
  taskProxy_ = std::make_unique<testing::TFaultProxy>(node_.TaskPort);
  messageProxy_->SetFault(loss.MessagePort);
  taskProxy_->SetFault(loss.TaskPort);
  geo_.SetReply("/ipJson.jsp", {"text/html; charset=utf-8", kGeoReply, {}, loss.GeoDelayMs});
  ASSERT_TRUE(node_.Start());
  StartClient(geo_.Host());

  ASSERT_TRUE(WaitForInstallation("在线", 1)) << loss.Name;
  EXPECT_EQ(Installation()[0].at("ip"), "203.0.113.7");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Tagged(); }, kSignInMs)) << loss.Name;
  EXPECT_TRUE(QTest::qWaitFor([&] { return taskProxy_->CountTasks(kIniTask) > 0; }, kSignInMs))
      << loss.Name << ": the version check";
  ASSERT_TRUE(TerminateClient());
  EXPECT_EQ(Installation()[0].at("zxf"), "下线");
  EXPECT_EQ(Installation()[0].at("login_count"), "1") << loss.Name;
  EXPECT_EQ(LoginLog().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, SignInLossTest,
    ::testing::Values(
        // The channel drops while the geolocation service takes its time (within the lookup's
        // 5 s).
        TSignInLoss{"channel dropped after 2 s", {.DropConnections = 1, .DropAfter = 2s}, {}, 3000},
        // Every task of the first run: the four property tasks and the two queries.
        TSignInLoss{"garbage answers", {}, {.GarbageAnswers = 6}, 0},
        TSignInLoss{"task credentials refused, then accepted", {}, {.RefusedAnswers = 6}, 0}),
    [](const auto& info) {
      std::string name;
      for (const char* c = info.param.Name; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

TEST_F(ClientSessionTest, ExitWithAFrozenNodeEndsWithinFiveSecondsAfterTryingTheOfflineMark) {
  taskProxy_ = std::make_unique<testing::TFaultProxy>(node_.TaskPort);
  ASSERT_TRUE(node_.Start());
  StartClient(geo_.Host());
  ASSERT_TRUE(WaitForInstallation("在线", 1));
  // The version check has its answer: the offline mark is the next thing the client asks.
  ASSERT_TRUE(taskProxy_->WaitForAnswers(kIniTask, 1, std::chrono::milliseconds(kSignInMs)));
  ASSERT_EQ(::kill(node_.Pid(), SIGSTOP), 0);

  QElapsedTimer exit;
  exit.start();
  ::kill(static_cast<pid_t>(client_.processId()), SIGTERM);
  ASSERT_TRUE(client_.waitForFinished(kExitMs));
  RecordProperty("exit_ms", static_cast<int>(exit.elapsed()));
  EXPECT_LT(exit.elapsed(), 5000);
  EXPECT_EQ(client_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(client_.exitCode(), 0);
  EXPECT_EQ(OfflineMarksSent(), 1);
}

// The session in this process: its exit goes on on the loop while the frozen node keeps the offline
// mark waiting, and ends once however often it is asked for.
TEST_F(ClientSessionTest, TheSessionsExitGoesOnOnTheLoopAndEndsOnce) {
  taskProxy_ = std::make_unique<testing::TFaultProxy>(node_.TaskPort);
  ASSERT_TRUE(node_.Start());
  TClientContext context;
  context.AppDir = appDir_;
  context.ComputerCode = ReadComputerCode();
  context.Hosts.Geo = geo_.Host();
  const TServerSettings server{.Address = "127.0.0.1",
                               .AddressingPort = node_.AddressingPort,
                               .MessagePort = node_.MessagePort,
                               .TaskPort = taskProxy_->Port()};
  TClientSession session(context, server, nullptr);
  bool signedIn = false;
  QObject::connect(&session, &TClientSession::signedIn, [&] { signedIn = true; });
  session.Start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return signedIn; }, kSignInMs)) << node_.LogFile;
  ASSERT_EQ(::kill(node_.Pid(), SIGSTOP), 0);

  int closed = 0, closedAgain = 0;
  session.Close([&] { ++closed; });
  session.Close([&] { ++closedAgain; });
  EXPECT_FALSE(session.Closed()) << "the offline mark cannot have been answered yet";
  ASSERT_TRUE(QTest::qWaitFor([&] { return session.Closed(); }, kExitMs));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(closedAgain, 0);
  EXPECT_EQ(OfflineMarksSent(), 1);
}

// Blocks that take 35 s each: the upgrade's module-list download gives up after a few tries and
// the failure is logged; a termination during such a download ends the client at once.
TEST_F(ClientSessionTest, ASlowDownloadEndsWithAFailureRowAndGivesWayToTheExit) {
  taskProxy_ = std::make_unique<testing::TFaultProxy>(node_.TaskPort);
  taskProxy_->SetFault({.SlowTaskId = kBlockTask, .SlowBy = 35s});
  ASSERT_TRUE(node_.Start());
  PublishNewerVersion();
  StartClient(geo_.Host());
  ASSERT_TRUE(WaitForInstallation("在线", 1));
  const auto updateLog = [&] { return node_.QueryDatabase("select errtxt from Table_updatelog"); };
  // Three attempts of at most 8 s of silence each, and the pauses between them.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !updateLog().empty(); }, 60000));
  EXPECT_EQ(taskProxy_->CountTasks(kBlockTask), 3);
  EXPECT_TRUE(QString::fromStdString(updateLog()[0].at("errtxt")).startsWith("升级处理失败！"))
      << updateLog()[0].at("errtxt");
  ASSERT_TRUE(TerminateClient());

  // The next start checks again and downloads again: end it in the middle.
  StartClient(geo_.Host());
  ASSERT_TRUE(taskProxy_->WaitForTasks(kBlockTask, 4, std::chrono::milliseconds(kUpgradeWaitMs)));
  QElapsedTimer exit;
  exit.start();
  ::kill(static_cast<pid_t>(client_.processId()), SIGTERM);
  ASSERT_TRUE(client_.waitForFinished(kExitMs));
  RecordProperty("exit_ms", static_cast<int>(exit.elapsed()));
  EXPECT_LT(exit.elapsed(), 5000);
  EXPECT_EQ(client_.exitCode(), 0);
  EXPECT_EQ(Installation()[0].at("zxf"), "下线");
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The middleware's waits turn Qt's loop, as in the client.
  auto loop = ferrolin::TQtMessageLoop::Install();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
