// The ferrolin program itself, started from a program folder with a blank in its path: what a start
// leaves beside the program, and a clean end on a termination signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Bounds both the wait for start-up files and the wait for the program to end after SIGTERM.
constexpr int kTimeoutMs = 60000;

// Yields "<missing>" for a file that cannot be opened, so a failed comparison shows that it is
// absent rather than empty.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Local time to the minute as 12 digits (yyyyMMddHHmm), the same form the program uses for its run
// folder's name.
QString Stamp() {
  return QDateTime::currentDateTime().toString("yyyyMMddHHmm");
}

class ClientProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.isValid());
    // The blank in this folder name checks that the program's paths, including the quoted one in
    // the batch file, survive a space.
    appDir_ = scratch_.path() + "/Tarvello Client/";
    QDir().mkpath(appDir_);
    QDir().mkpath(scratch_.path() + "/run");
    ASSERT_TRUE(QFile::copy(FERROLIN_BINARY_DIR "/client/ferrolin", appDir_ + "ferrolin"));
    ASSERT_TRUE(QFile::copy(FERROLIN_BINARY_DIR "/client/404.html", appDir_ + "404.html"));
    // Turns off the browser sandbox and points runtime, state and registry into the scratch
    // folder, so the run neither meets another instance nor touches the user's settings.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS",
               "--disable-gpu --disable-background-networking --disable-component-update");
    env.insert("XDG_RUNTIME_DIR", scratch_.path() + "/run");  // an instance of its own
    env.insert("XDG_STATE_HOME", scratch_.path() + "/state");
    env.insert("FERROLIN_REGISTRY_ROOT", scratch_.path() + "/registry");
    process_.setProcessEnvironment(env);
  }
  // A failed assertion can leave the program running; it is killed here so it does not outlive the
  // test.
  void TearDown() override {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished();
    }
  }

  QTemporaryDir scratch_;
  QString appDir_;
  QProcess process_;
};

TEST_F(ClientProgramTest, StartLeavesSettingsCacheFolderAndBatchesAndEndsCleanly) {
  // A stale run folder: finding exactly one folder afterwards shows that the start cleared it out.
  QDir().mkpath(appDir_ + "Cache/201901010000/Cache");  // left by an earlier run
  QFile(appDir_ + "Cache/201901010000/Cache/data_0").open(QIODevice::WriteOnly);

  // Stamps taken before and after start-up allow for a minute boundary falling in between.
  const QString before = Stamp();
  process_.start(appDir_ + "ferrolin", {});
  ASSERT_TRUE(process_.waitForStarted());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return QFile::exists(appDir_ + "delCachetemp.bat"); }, kTimeoutMs));
  const QString after = Stamp();

  QStringList runs = QDir(appDir_ + "Cache").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  ASSERT_EQ(runs.size(), 1) << runs.join(",").toStdString();
  EXPECT_TRUE(runs[0] == before || runs[0] == after) << runs[0].toStdString();
  EXPECT_EQ(runs[0].size(), 12);

  const QByteArray ini = ReadAll(appDir_ + "confing.ini");
  EXPECT_TRUE(ini.startsWith("[info]\r\ninstalltime=")) << ini.constData();
  // Two newlines, one for the section header and one for installtime.
  EXPECT_EQ(ini.count('\n'), 2) << "only installtime is written";

  EXPECT_EQ(ReadAll(appDir_ + "deltemp.bat"), "@echo off\r\ndel /f /q /*.tmp\r\n");
  EXPECT_EQ(ReadAll(appDir_ + "delCachetemp.bat"),
            "@echo off\r\ndel /f /q \"" + appDir_.toUtf8() + "Cache/*.*\"\r\n");

  ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
  // A termination signal must lead to a normal exit with code 0.
  ASSERT_TRUE(process_.waitForFinished(kTimeoutMs));
  EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process_.exitCode(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // The Qt application object must exist before any test starts a QProcess or runs
  // QTest::qWaitFor.
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
