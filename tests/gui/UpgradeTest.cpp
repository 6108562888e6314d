// The client's self-upgrade against a real ferrolin-node: the version check, the upgrade window and
// its log rows for a version that is not newer and for each failure (with a client signed in from
// this process), and a whole upgrade of the ferrolin program itself, which ends replaced by what
// was published and started again from the same path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

#include "client/ClientSession.h"
#include "client/MachineFacts.h"
#include "client/MainForm.h"
#include "client/ShowMsgForm.h"
#include "client/UpgradeForm.h"
#include "middleware/formats/ReleaseSignature.h"
#include "middleware/services/HandOver.h"
#include "middleware/services/KvUpgrade.h"
#include "middleware/services/RemoteIniFile.h"
#include "platform/WorkerThread.h"
#include "tests/gui/ClientTestSupport.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {

constexpr int kSignInMs = 30000;
constexpr int kUpgradeMs = 60000;
constexpr int kToastWaitMs = 10000;

// The values of a one-column query on the node's database.
std::vector<std::string> NodeColumn(const testing::TNodeProcess& node, const std::string& sql) {
  std::vector<std::string> values;
  for (const auto& row : node.QueryDatabase(sql)) values.push_back(row.begin()->second);
  return values;
}

// Downloads go into private folders of the temporary folder; none stays behind.
QStringList PrivateFolders(const QString& tempFolder) {
  return QDir(tempFolder).entryList({"ferrolin-upgrade-*"}, QDir::AllEntries | QDir::Hidden);
}

// Staged copies beside the running program (this test program); none stays behind.
QStringList StagedPrograms() {
  const QFileInfo self(QCoreApplication::applicationFilePath());
  return self.dir().entryList({"." + self.fileName() + ".new-*"}, QDir::Files | QDir::Hidden);
}

// A release key made for the test: its folder holds release.key and release.pub.
QString MakeReleaseKey(const QString& folder) {
  std::string out;
  EXPECT_EQ(testing::RunProgram({FERROLIN_BINARY_DIR "/node/ferrolin-node", "keygen", "--out",
                                 folder.toStdString()},
                                &out),
            0)
      << out;
  QFile pub(folder + "/release.pub");
  return pub.open(QIODevice::ReadOnly) ? QString::fromLatin1(pub.readAll()).trimmed() : QString();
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

// A client signed in from this process; its version check is run by hand. Its temporary folder
// is its own; a release key is made for each test (trusted only where a test says so).
class UpgradeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("TMPDIR", temp_.path().toUtf8());
    ASSERT_TRUE(node_.Start());
    upgradeFiles_ = QString::fromStdString(node_.DataDir) + "/files/upgradefiles/";
    program_ = dir_.path() + "/Tarvello.bin";
    WriteFile(program_, "a new program");
    key_ = dir_.path() + "/key";
    publicKey_ = MakeReleaseKey(key_);
    ASSERT_FALSE(publicKey_.isEmpty());
    BeforeStart();
    appDir_ = test::MakeProgramFolder(dir_, portal_.Host(), ServerSection(node_) + Settings());
    form_ = std::make_unique<Tfrm_main>(appDir_);
    form_->show();
    // Signed in once the sign-in run has written the log row and ended; the version check it
    // armed last is ours to run.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return !NodeColumn(node_, "select computer_code from Table_loginlog").empty() &&
                 !form_->Session->BMDThread1->Runing();
        },
        kSignInMs));
    QCoreApplication::processEvents();
    form_->Session->Timer1->stop();
  }
  void TearDown() override {
    form_.reset();
    EXPECT_EQ(PrivateFolders(temp_.path()), QStringList());
    EXPECT_EQ(StagedPrograms(), QStringList());
    qunsetenv("TMPDIR");
  }
  virtual void BeforeStart() {}
  virtual QByteArray Settings() const { return {}; }

  void Publish(const char* version, bool sign = false) {
    std::string out;
    ASSERT_EQ(node_.Publish(version, program_.toStdString(), &out,
                            sign ? (key_ + "/release.key").toStdString() : std::string()),
              0)
        << out;
  }
  std::vector<std::string> UpdateLog() {
    return NodeColumn(node_, "select errtxt from Table_updatelog order by id");
  }
  // Runs the version check; true when it found a version to upgrade to.
  bool CheckFindsANewVersion() {
    QSignalSpy found(form_->Session, &TClientSession::newVersion);
    QSignalSpy checked(form_->Session, &TClientSession::versionChecked);
    form_->Session->Timer1Timer();
    return checked.wait(kSignInMs) && found.count() == 1;
  }
  // The upgrade window that a new version opens once its toast has been read.
  bool WaitForUpgradeWindow() {
    return QTest::qWaitFor([&] { return form_->UpgradeWindow != nullptr; }, kToastWaitMs);
  }
  // Runs the version check and waits until the upgrade it started has written a new row.
  void CheckAndWaitForRow() {
    const std::size_t rows = UpdateLog().size();
    ASSERT_TRUE(CheckFindsANewVersion());
    ASSERT_TRUE(WaitForUpgradeWindow());
    EXPECT_FALSE(form_->UpgradeWindow->isVisible()) << "an automatic upgrade runs hidden";
    ASSERT_TRUE(QTest::qWaitFor([&] { return UpdateLog().size() > rows; }, kUpgradeMs));
  }
  QString Memo() const { return form_->UpgradeWindow->Memo1->toPlainText(); }
  // The client goes on as it was: shown, still connected, its check still armed by sign-ins.
  void ExpectTheClientGoesOn() {
    EXPECT_TRUE(form_->isVisible());
    EXPECT_TRUE(form_->Session->userconn->Connected());
  }

  test::TLocalHttpServer portal_;
  testing::TNodeProcess node_;
  QTemporaryDir dir_, temp_;
  QString appDir_, upgradeFiles_, program_, key_, publicKey_;
  std::unique_ptr<Tfrm_main> form_;
};

TEST_F(UpgradeWindowTest, AVersionNotAboveOursStartsNothing) {
  for (const char* version : {"2.32", "2.3"}) {
    Publish(version);
    std::u16string seen;
    ASSERT_TRUE(form_->Session->RemoteIniFile1->ReadString(u"ver", u"vernumber", u"0", seen));
    EXPECT_EQ(QString::fromStdU16String(seen), version) << "the check reads what was published";
    EXPECT_FALSE(CheckFindsANewVersion()) << version;
    EXPECT_FALSE(ToastWindow() && ToastWindow()->isVisible()) << version;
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
  ExpectTheClientGoesOn();
}

// A client left open for days: the same check runs again every 4 hours and a random part of one.
TEST_F(UpgradeWindowTest, ThePeriodicCheckRunsTheVersionCheckAndArmsItselfAgain) {
  const auto armed = [&] {
    const int ms = form_->Session->Timer3->interval();
    return form_->Session->Timer3->isActive() && ms >= 4 * 3600 * 1000 && ms < 5 * 3600 * 1000;
  };
  EXPECT_TRUE(armed()) << form_->Session->Timer3->interval();
  Publish("2.33");
  ASSERT_TRUE(QFile::remove(upgradeFiles_ + "Tarvello.bin"));
  form_->Session->Timer3Timer();
  ASSERT_TRUE(WaitForUpgradeWindow()) << "a newer version starts the upgrade";
  EXPECT_TRUE(armed()) << form_->Session->Timer3->interval();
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
  ExpectTheClientGoesOn();
}

// Without a trusted key the client upgrades as it always did; a hand-over that cannot start (this
// test program has none) leaves it running, with its row logged over the open session.
TEST_F(UpgradeWindowTest, AHandOverThatCannotStartLeavesTheClientRunning) {
  Publish("2.33");
  CheckAndWaitForRow();
  EXPECT_EQ(UpdateLog(), std::vector<std::string>{
                             "替换本程序失败啦！错误原因=Start the program hand-over failed!"});
  EXPECT_TRUE(Memo().contains("下载文件成功！开始覆盖自身处理...")) << Memo().toStdString();
  ExpectTheClientGoesOn();
  EXPECT_TRUE(form_->UpgradeWindow->MlSkinButton1->isEnabled());
  // The session still serves the next check.
  std::u16string seen;
  EXPECT_TRUE(form_->Session->RemoteIniFile1->ReadString(u"ver", u"vernumber", u"0", seen));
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
  const auto check = first->Controller->Upgrade->OnCheckModule;
  first->Controller->Upgrade->OnCheckModule = [&](TKvUpgrade* sender, const std::string& type,
                                                  const std::string& name,
                                                  const std::string& version) {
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

// The client reads the version its rollout cohort gives it: outside a 0 % rollout it stays, inside
// a 100 % one it upgrades (as far as this test program's missing hand-over lets it).
TEST_F(UpgradeWindowTest, ARolloutDecidesWhetherTheClientUpgrades) {
  const std::string node = FERROLIN_BINARY_DIR "/node/ferrolin-node";
  std::string out;
  ASSERT_EQ(testing::RunProgram({node, "publish", "--data", node_.DataDir, "--rollout", "0",
                                 "--version", "2.33", program_.toStdString()},
                                &out),
            0)
      << out;
  EXPECT_FALSE(CheckFindsANewVersion()) << "outside the rollout";
  ASSERT_EQ(
      testing::RunProgram({node, "rollout", "--data", node_.DataDir, "--percent", "100"}, &out), 0)
      << out;
  CheckAndWaitForRow();
  EXPECT_EQ(UpdateLog(), std::vector<std::string>{
                             "替换本程序失败啦！错误原因=Start the program hand-over failed!"});
}

// A client that trusts the key made for the test (from confing.ini).
class SignedUpgradeTest : public UpgradeWindowTest {
 protected:
  QByteArray Settings() const override {
    return "[update]\r\nrelease_key=" + publicKey_.toLatin1() + "\r\n";
  }
  QByteArray PublishedList() const { return ReadFile(upgradeFiles_ + "config.mcf"); }
};

TEST_F(SignedUpgradeTest, ASignedReleaseIsFetchedAndHandedOver) {
  Publish("2.33", true);
  CheckAndWaitForRow();
  // Verified and downloaded; only the hand-over, which this test program lacks, stops it.
  EXPECT_EQ(UpdateLog(), std::vector<std::string>{
                             "替换本程序失败啦！错误原因=Start the program hand-over failed!"});
  EXPECT_TRUE(Memo().contains("下载文件成功！")) << Memo().toStdString();
}

TEST_F(SignedUpgradeTest, ReleasesThatAreNotWhatTheKeySignedAreRefused) {
  // An old release, validly signed, replayed behind a higher published version.
  Publish("2.31", true);
  const QByteArray oldList = PublishedList();
  const QByteArray oldSignature = ReadFile(upgradeFiles_ + "config.mcf.sig");
  const QByteArray tampered = "an attacker's program";
  const QByteArray tamperedDigest =
      QCryptographicHash::hash(tampered, QCryptographicHash::Sha256).toHex();
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string row;
  } cases[] = {
      {"unsigned", [&] { Publish("2.33"); },
       "升级处理失败！失败原因：The module list is not signed!"},
      {"tampered program, digest recomputed into the list",
       [&] {
         Publish("2.33", true);
         QByteArray list = PublishedList();
         const int at = list.indexOf("\"Sha256\":\"") + 10;
         list.replace(at, 64, tamperedDigest);
         WriteFile(upgradeFiles_ + "config.mcf", list);
         WriteFile(upgradeFiles_ + "Tarvello.bin", tampered);
       },
       "升级处理失败！失败原因：The module list's signature does not verify!"},
      {"signed list without the program's digest",
       [&] {
         Publish("2.33", true);
         QByteArray list = PublishedList();
         const int at = list.indexOf(",\"Sha256\"");
         list.remove(at, list.indexOf('}', at) - at);
         std::string signature, error;
         ASSERT_TRUE(SignRelease(ReadFile(key_ + "/release.key").toStdString(), list.toStdString(),
                                 signature, error))
             << error;
         WriteFile(upgradeFiles_ + "config.mcf", list);
         WriteFile(upgradeFiles_ + "config.mcf.sig", QByteArray::fromStdString(signature));
       },
       "拒绝升级：已签名的模块列表没有该程序的SHA-256"},
      {"old signed release replayed",
       [&] {
         Publish("2.33", true);
         WriteFile(upgradeFiles_ + "config.mcf", oldList);
         WriteFile(upgradeFiles_ + "config.mcf.sig", oldSignature);
       },
       "拒绝升级：已签名的版本2.31低于当前版本2.32"},
  };
  for (const auto& c : cases) {
    // Each case is a release of its own: the refusals before it would otherwise halt its rollout.
    QFile::remove(upgradeFiles_ + "rollout.ini");
    c.prepare();
    CheckAndWaitForRow();
    EXPECT_EQ(UpdateLog().back(), c.row) << c.name;
    EXPECT_TRUE(Memo().endsWith(QString::fromStdString(c.row))) << c.name;
    ExpectTheClientGoesOn();
  }
  EXPECT_EQ(UpdateLog().size(), std::size(cases)) << "one row per refusal";
}

// This process as the new program of a hand-over (a socket pair stands for the watcher's) and
// as the previous program started again after its new version failed.
class HandOverStartTest : public UpgradeWindowTest {
 protected:
  void BeforeStart() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    watcher_ = ends[0];
    qputenv("FERROLIN_HAND_OVER_FD", QByteArray::number(ends[1]));
    qputenv("FERROLIN_ROLLED_BACK", "2.33");
    qputenv("FERROLIN_ROLLBACK_REASON", "新程序在登录前退出，状态码1。");
    TakeHandOverEnvironment();
  }
  void TearDown() override {
    close(watcher_);
    UpgradeWindowTest::TearDown();
  }
  int watcher_ = -1;
};

TEST_F(HandOverStartTest, TheOutcomeIsLoggedOnceSignedInAndTheFailedVersionIsNotTriedAgain) {
  EXPECT_FALSE(qEnvironmentVariableIsSet("FERROLIN_HAND_OVER_FD")) << "not for child processes";
  char byte = 0;
  EXPECT_EQ(recv(watcher_, &byte, 1, MSG_DONTWAIT), 1) << "the watcher is told";
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{
                             "升级成功！",
                             "升级失败！新版本2.33未能正常启动，已恢复旧版本。原因：新程序在登录前"
                             "退出，状态码1。"}));
  EXPECT_EQ(NodeColumn(node_, "select xzver from Table_installation"),
            std::vector<std::string>{"2.32"});
  Publish("2.33");
  EXPECT_FALSE(CheckFindsANewVersion()) << "the version that failed is not tried again";
  EXPECT_FALSE(StartedByHandOver());
}

// The ferrolin program upgrading itself to a signed release. The published "programs" are scripts:
// one that says where it was started from and that it has signed in (descriptor 3), and one that
// fails at once.
class ProgramUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appDir_ = scratch_.path() + "/app/";
    QDir().mkpath(appDir_);
    QDir().mkpath(scratch_.path() + "/run");
    QDir().mkpath(scratch_.path() + "/tmp");
    QFile::setPermissions(scratch_.path() + "/run",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QFile::copy(FERROLIN_BINARY_DIR "/client/ferrolin", appDir_ + "ferrolin"));
    ASSERT_TRUE(QFile::copy(FERROLIN_BINARY_DIR "/client/404.html", appDir_ + "404.html"));
    original_ = ReadFile(appDir_ + "ferrolin");
    ASSERT_TRUE(node_.Start());
    const QString key = MakeReleaseKey(scratch_.path() + "/key");
    WriteFile(appDir_ + "confing.ini",
              ServerSection(node_) + "[update]\r\nrelease_key=" + key.toLatin1() + "\r\n");
  }
  void TearDown() override {
    // A client started by the hand-over is no child of this test: it is ended by its signal.
    for (const qint64 pid : ClientsOfTheFolder()) kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ClientsOfTheFolder().isEmpty(); }, kSignInMs));
  }

  // Publishes `script` as version 2.33, signed, and starts the client.
  void PublishAndStart(const QByteArray& script) {
    const QString published = scratch_.path() + "/ferrolin";
    WriteFile(published, script);
    std::string out;
    ASSERT_EQ(node_.Publish("2.33", published.toStdString(), &out,
                            (scratch_.path() + "/key/release.key").toStdString()),
              0)
        << out;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", scratch_.path() + "/run");
    env.insert("XDG_STATE_HOME", scratch_.path() + "/state");
    env.insert("FERROLIN_REGISTRY_ROOT", scratch_.path() + "/registry");
    env.insert("TMPDIR", scratch_.path() + "/tmp");
    env.insert("FERROLIN_MARKER_OUT", markerOut_);
    client_.setProcessEnvironment(env);
    client_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client_.start(appDir_ + "ferrolin", {});
    ASSERT_TRUE(client_.waitForStarted());
  }
  std::vector<std::string> UpdateLog() const {
    return NodeColumn(node_, "select errtxt from Table_updatelog order by id");
  }
  bool PreviousKept() const { return QFile::exists(appDir_ + "ferrolin.previous"); }
  QList<qint64> ClientsOfTheFolder() const {
    QList<qint64> pids;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
      if (QFile::symLinkTarget("/proc/" + entry + "/exe").startsWith(appDir_ + "ferrolin"))
        pids.push_back(entry.toLongLong());
    }
    return pids;
  }
  // The first client ended by itself, normally, before its successor could take its place.
  void ExpectTheFirstClientEnded() {
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return client_.state() == QProcess::NotRunning; }, kUpgradeMs));
    EXPECT_EQ(client_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client_.exitCode(), 0);
  }

  QTemporaryDir scratch_;
  testing::TNodeProcess node_;
  QString appDir_;
  QByteArray original_;
  const QString markerOut_ = scratch_.path() + "/marker.out";
  QProcess client_;
};

TEST_F(ProgramUpgradeTest, ASignedReleaseReplacesTheProgramAndThePreviousGoesOnceItSignsIn) {
  const QByteArray marker = "#!/bin/sh\necho \"$0\" > \"$FERROLIN_MARKER_OUT\"\necho >&3\n";
  PublishAndStart(marker);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return QFile::exists(markerOut_) && !PreviousKept(); }, 2 * kUpgradeMs))
      << "update log rows: " << UpdateLog().size();
  EXPECT_EQ(ReadFile(markerOut_).trimmed(), (appDir_ + "ferrolin").toUtf8());
  EXPECT_EQ(ReadFile(appDir_ + "ferrolin"), marker);
  ExpectTheFirstClientEnded();
  EXPECT_EQ(NodeColumn(node_, "select zxf from Table_installation"),
            std::vector<std::string>{"下线"});
  EXPECT_EQ(UpdateLog(), std::vector<std::string>{}) << "success is the new program's to log";
  EXPECT_EQ(QDir(scratch_.path() + "/tmp").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList())
      << "no download, no batch stays behind";
  EXPECT_EQ(QDir(appDir_).entryList({".ferrolin*"}, QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(ProgramUpgradeTest, ANewProgramThatFailsAtStartIsRolledBackAndTheOldOneSignsInAgain) {
  PublishAndStart("#!/bin/sh\nexit 1\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !UpdateLog().empty(); }, 2 * kUpgradeMs));
  EXPECT_EQ(UpdateLog(),
            std::vector<std::string>{
                "升级失败！新版本2.33未能正常启动，已恢复旧版本。原因：新程序在登录前退出，"
                "状态码1。"});
  ExpectTheFirstClientEnded();
  EXPECT_EQ(ReadFile(appDir_ + "ferrolin"), original_);
  EXPECT_FALSE(PreviousKept());
  EXPECT_EQ(ClientsOfTheFolder().size(), 1) << "the old program runs again";
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  return ferrolin::test::RunClientWindowTests(argc, argv);
}
