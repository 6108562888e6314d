// The client's self-upgrade against a real ferrolin-node: the version check, the upgrade window and
// its log rows for a version that is not newer and for each failure (with a client signed in from
// this process), and a whole upgrade of the ferrolin program itself, which ends replaced by what
// was published and started again from the same path.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <string>
#include <vector>

#include "client/MachineFacts.h"
#include "client/MainForm.h"
#include "client/ShowMsgForm.h"
#include "client/UpgradeForm.h"
#include "middleware/services/KvUpgrade.h"
#include "middleware/services/RemoteIniFile.h"
#include "platform/WorkerThread.h"
#include "tests/gui/ClientTestSupport.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {

constexpr int kSignInMs = 30000;
constexpr int kUpgradeMs = 60000;

// The values of a one-column query on the node's database.
std::vector<std::string> NodeColumn(const testing::TNodeProcess& node, const std::string& sql) {
  std::vector<std::string> values;
  for (const auto& row : node.QueryDatabase(sql)) values.push_back(row.begin()->second);
  return values;
}

// Where an upgrade downloads the new program: the temporary folder, under this program's name.
QString DownloadedProgram() {
  return GetTempFolder() + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

QByteArray ServerSection(const testing::TNodeProcess& node) {
  return QStringLiteral(
             "[server]\r\naddress=127.0.0.1\r\naddressing_port=%1\r\nmessage_port=%2\r\n"
             "task_port=%3\r\n")
      .arg(node.AddressingPort)
      .arg(node.MessagePort)
      .arg(node.TaskPort)
      .toUtf8();
}

TEST(VersionNumberTest, NumbersWithADotWhateverTheLocale) {
  QLocale::setDefault(QLocale(QLocale::German));
  const struct {
    const char* text;
    bool newer;
  } cases[] = {{"2.33", true},    {" 3 ", true},   {"2.32", false}, {"2.3", false},
               {"2,33", false},   {"abc", false},  {"", false},     {"2.33a", false},
               {"inf", false},    {"-inf", false}, {"nan", false},  {"1e400", false},
               {"2.33e0", false}, {"+3", false},   {".5", false},   {"3.", true}};
  for (const auto& c : cases) EXPECT_EQ(IsNewerVersion(c.text), c.newer) << c.text;
  EXPECT_FALSE(IsNewerVersion(QString(400, u'9'))) << "beyond a double";
  QLocale::setDefault(QLocale::system());
}

// A client signed in from this process; its version check is run by hand.
class UpgradeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start());
    upgradeFiles_ = QString::fromStdString(node_.DataDir) + "/files/upgradefiles/";
    program_ = dir_.path() + "/Tarvello.bin";
    WriteFile(program_, "a new program");
    appDir_ = test::MakeProgramFolder(dir_, portal_.Host(), ServerSection(node_));
    form_ = std::make_unique<Tfrm_main>(appDir_);
    form_->show();
    // Signed in once the sign-in run has written the log row and ended; the version check it
    // armed last is ours to run.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return !NodeColumn(node_, "select computer_code from Table_loginlog").empty() &&
                 !form_->BMDThread1->Runing();
        },
        kSignInMs));
    QCoreApplication::processEvents();
    form_->Timer1->stop();
  }
  void TearDown() override {
    form_.reset();
    QFile::remove(DownloadedProgram());
  }

  void Publish(const char* version) {
    std::string out;
    ASSERT_EQ(node_.Publish(version, program_.toStdString(), &out), 0) << out;
  }
  std::vector<std::string> UpdateLog() {
    return NodeColumn(node_, "select errtxt from Table_updatelog");
  }
  // Runs the version check and waits until the upgrade it started has written its row.
  void CheckAndWaitForRow() {
    form_->Timer1Timer();
    ASSERT_TRUE(form_->UpgradeWindow);
    EXPECT_FALSE(form_->UpgradeWindow->isVisible()) << "an automatic upgrade runs hidden";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !UpdateLog().empty(); }, kUpgradeMs));
  }
  QString Memo() const { return form_->UpgradeWindow->Memo1->toPlainText(); }

  test::TLocalHttpServer portal_;
  testing::TNodeProcess node_;
  QTemporaryDir dir_;
  QString appDir_, upgradeFiles_, program_;
  std::unique_ptr<Tfrm_main> form_;
};

TEST_F(UpgradeWindowTest, AVersionNotAboveOursStartsNothing) {
  for (const char* version : {"2.32", "2.3"}) {
    Publish(version);
    std::u16string seen;
    ASSERT_TRUE(form_->RemoteIniFile1->ReadString(u"ver", u"vernumber", u"0", seen));
    EXPECT_EQ(QString::fromStdU16String(seen), version) << "the check reads what was published";
    form_->Timer1Timer();
    EXPECT_FALSE(ToastWindow() && ToastWindow()->isVisible()) << version;
    EXPECT_FALSE(form_->UpgradeWindow) << version;
  }
  EXPECT_TRUE(UpdateLog().empty());
}

TEST_F(UpgradeWindowTest, AMissingProgramFileIsAFailedDownload) {
  Publish("2.33");
  ASSERT_TRUE(QFile::remove(upgradeFiles_ + "Tarvello.bin"));
  CheckAndWaitForRow();
  ASSERT_EQ(UpdateLog().size(), 1u);
  EXPECT_TRUE(UpdateLog()[0].starts_with("下载文件失败，原因：")) << UpdateLog()[0];
  EXPECT_TRUE(
      Memo().contains("当前客户端程序版本：2.3\n服务端程序版本：2.33\n"
                      "检测到服务端存在新版本，开始下载文件...\n下载文件失败，原因："))
      << Memo().toStdString();
  EXPECT_FALSE(form_->UpgradeWindow->MlSkinButton1->isEnabled());
  EXPECT_TRUE(form_->isVisible()) << "the client goes on";
  EXPECT_FALSE(QFile::exists(DownloadedProgram()));
}

// A client left open for days: the same check runs again every 4 hours and a random part of one.
TEST_F(UpgradeWindowTest, ThePeriodicCheckRunsTheVersionCheckAndArmsItselfAgain) {
  const auto armed = [&] {
    const int ms = form_->Timer3->interval();
    return form_->Timer3->isActive() && ms >= 4 * 3600 * 1000 && ms < 5 * 3600 * 1000;
  };
  EXPECT_TRUE(armed()) << form_->Timer3->interval();
  Publish("2.33");
  ASSERT_TRUE(QFile::remove(upgradeFiles_ + "Tarvello.bin"));
  form_->Timer3Timer();
  ASSERT_TRUE(form_->UpgradeWindow) << "a newer version starts the upgrade";
  EXPECT_TRUE(armed()) << form_->Timer3->interval();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !UpdateLog().empty(); }, kUpgradeMs));
  EXPECT_TRUE(UpdateLog()[0].starts_with("下载文件失败，原因：")) << UpdateLog()[0];
}

TEST_F(UpgradeWindowTest, AWrongChecksumIsAFailedDownload) {
  Publish("2.33");
  QByteArray list = ReadFile(upgradeFiles_ + "config.mcf");
  const int at = list.indexOf("\"Sha256\"");
  ASSERT_GT(at, 0) << list.constData();
  const int value = list.indexOf('"', list.indexOf(':', at)) + 1;
  list.replace(value, 64, QByteArray(64, '0'));
  WriteFile(upgradeFiles_ + "config.mcf", list);
  CheckAndWaitForRow();
  EXPECT_TRUE(UpdateLog()[0].starts_with("下载文件失败，原因：")) << UpdateLog()[0];
  EXPECT_TRUE(form_->isVisible());
  EXPECT_FALSE(QFile::exists(DownloadedProgram())) << "the download is not kept";
}

TEST_F(UpgradeWindowTest, AnUnreadableModuleListFailsTheUpgrade) {
  Publish("2.33");
  WriteFile(upgradeFiles_ + "config.mcf", "{ not a list");
  CheckAndWaitForRow();
  EXPECT_EQ(UpdateLog(),
            std::vector<std::string>{"升级处理失败！失败原因：Load config file failed!"});
  EXPECT_TRUE(Memo().endsWith("升级处理失败！失败原因：Load config file failed!"));
  EXPECT_TRUE(form_->UpgradeWindow->MlSkinButton1->isEnabled());
}

TEST_F(UpgradeWindowTest, ACheckWhileOneIsUpgradingStartsNoSecond) {
  Publish("2.33");
  ASSERT_TRUE(QFile::remove(upgradeFiles_ + "Tarvello.bin"));
  form_->StartHiddenUpgrade();
  Tfrm_upgrade* first = form_->UpgradeWindow;
  ASSERT_TRUE(first);
  bool secondStarted = true;
  const auto check = first->Upgrade->OnCheckModule;
  first->Upgrade->OnCheckModule = [&](TKvUpgrade* sender, const std::string& type,
                                      const std::string& name, const std::string& version) {
    form_->StartHiddenUpgrade();
    secondStarted = form_->UpgradeWindow != first;
    check(sender, type, name, version);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !UpdateLog().empty(); }, kUpgradeMs));
  EXPECT_FALSE(secondStarted);
  EXPECT_EQ(UpdateLog().size(), 1u);
}

TEST_F(UpgradeWindowTest, TheTrayItemShowsTheWindow) {
  form_->N5Click();
  Tfrm_upgrade* window = form_->UpgradeWindow;
  ASSERT_TRUE(window && window->isVisible());
  EXPECT_EQ(window->ClientArea->size(), QSize(439, 224));
  EXPECT_EQ(window->nclbl1->text(), "Tarvello");
  EXPECT_EQ(window->MlSkinButton1->text(), "开始升级");
  EXPECT_EQ(window->ProgressBar2->value(), 0);
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
  test::KeepScreenshot(window->grab().toImage(), "upgrade-window");
}

// The ferrolin program upgrading itself: the published "program" is a marker that says where it
// was started from.
TEST(ProgramUpgradeTest, ReplacesTheProgramAndStartsTheNewOneFromTheSamePath) {
  QTemporaryDir scratch;
  const QString appDir = scratch.path() + "/app/";
  QDir().mkpath(appDir);
  QDir().mkpath(scratch.path() + "/run");
  QFile::setPermissions(scratch.path() + "/run",
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_TRUE(QFile::copy(FERROLIN_BINARY_DIR "/client/ferrolin", appDir + "ferrolin"));
  ASSERT_TRUE(QFile::copy(FERROLIN_BINARY_DIR "/client/404.html", appDir + "404.html"));
  const QString marker = scratch.path() + "/ferrolin";
  const QByteArray markerText = "#!/bin/sh\necho \"$0\" > \"$FERROLIN_MARKER_OUT\"\n";
  WriteFile(marker, markerText);

  testing::TNodeProcess node;
  ASSERT_TRUE(node.Start());
  std::string out;
  ASSERT_EQ(node.Publish("2.33", marker.toStdString(), &out), 0) << out;
  WriteFile(appDir + "confing.ini", ServerSection(node));

  const QString markerOut = scratch.path() + "/marker.out";
  QProcess client;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", scratch.path() + "/run");
  env.insert("XDG_STATE_HOME", scratch.path() + "/state");
  env.insert("FERROLIN_REGISTRY_ROOT", scratch.path() + "/registry");
  env.insert("TMPDIR", scratch.path());
  env.insert("FERROLIN_MARKER_OUT", markerOut);
  client.setProcessEnvironment(env);
  client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  client.start(appDir + "ferrolin", {});
  ASSERT_TRUE(client.waitForStarted());

  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(markerOut); }, 2 * kUpgradeMs))
      << "update log: " << NodeColumn(node, "select errtxt from Table_updatelog").size();
  EXPECT_EQ(ReadFile(markerOut).trimmed(), (appDir + "ferrolin").toUtf8());
  EXPECT_EQ(ReadFile(appDir + "ferrolin"), markerText);
  // The old program ended before the new one could take its place.
  ASSERT_EQ(client.state(), QProcess::NotRunning);
  EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(client.exitCode(), 0);
  EXPECT_EQ(NodeColumn(node, "select xzver from Table_installation"),
            std::vector<std::string>{"2.33"});
  EXPECT_EQ(NodeColumn(node, "select zxf from Table_installation"),
            std::vector<std::string>{"下线"});
  EXPECT_EQ(NodeColumn(node, "select errtxt from Table_updatelog"),
            std::vector<std::string>{"升级成功！"});
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  return ferrolin::test::RunClientWindowTests(argc, argv);
}
