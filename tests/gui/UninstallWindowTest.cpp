// The uninstaller's window and both phases, on a real display.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "client/QtTranslations.h"
#include "platform/BatchRunner.h"
#include "tests/gui/Xdotool.h"
#include "uninstall/UnInstallForm.h"
#include "uninstall/UninstallMain.h"
#include "uninstall/VersionInfo.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One application for all tests, gone before the program's statics are.
class QtEnvironment : public testing::Environment {
 public:
  // The application lives in a unique_ptr created here, not a static, so the environment's
  // TearDown decides when it is destroyed; argc_ and argv_ are members because QApplication keeps
  // references to them for its whole lifetime.
  void SetUp() override { application_ = std::make_unique<QApplication>(argc_, argv_); }
  void TearDown() override { application_.reset(); }

 private:
  // One argument, the program name, with argv_ ended by a null pointer as a C main would receive
  // it; name_ is a writable array because argv takes char*, not const char*.
  int argc_ = 1;
  char name_[20] = "UninstallWindowTest";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};
// Registering at static initialisation makes gtest own the environment and run its SetUp before
// any test, so every test can assume an application exists.
[[maybe_unused]] testing::Environment* const g_qt =
    testing::AddGlobalTestEnvironment(new QtEnvironment);

// Dereferences the instance unchecked, so it may only be called once the global environment's
// SetUp has run.
QCoreApplication& App() {
  return *QCoreApplication::instance();
}

// Answers the next message box with OK and keeps what it showed.
struct TMessageBoxAnswer {
  // These stay empty, and Seen stays false, until a modal QMessageBox has actually been seen, so
  // tests check Seen before trusting the texts.
  QString Text, Caption, OkText;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  bool Seen = false;

  // Must be armed before the click: the box's exec() runs a nested event loop, so mouseClick
  // returns only after the box closes. This 20 ms timer fires inside that loop, records the box's
  // texts, presses OK, then deletes itself.
  void Arm() {
    auto* timer = new QTimer(&App());
    QObject::connect(timer, &QTimer::timeout, [this, timer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // Other modal widgets, or none at all, are ignored until the next tick.
      if (box == nullptr) return;
      Text = box->text();
      Caption = box->windowTitle();
      Icon = box->icon();
      // Read before the click, because clicking OK closes the box.
      OkText = box->button(QMessageBox::Ok)->text();
      Seen = true;
      box->button(QMessageBox::Ok)->click();
      timer->deleteLater();
    });
    timer->start(20);
  }
};

// Checks done first, so an already true condition returns at once. Otherwise it polls every 20 ms
// while qWait keeps events flowing, and returns false once the deadline has passed; the 10 s
// default gives about 500 polls.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(20);
  }
  return true;
}

class UninstallWindowTest : public testing::Test {
 protected:
  // Builds a fake installation under a per-pid folder, including a name with Chinese characters
  // and a space plus a nested Cache folder. It also creates tmp/Uninstall as the running copy the
  // hidden batch later removes. Leftovers from an earlier run are cleared first.
  void SetUp() override {
    App();
    root_ = fs::temp_directory_path() / ("uninstall-gui-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    install_ = root_ / "Program Files/Tarvello";
    for (const char* file :
         {"Program Files/Tarvello/ferrolin", "Program Files/Tarvello/中文 文件.html",
          "Program Files/Tarvello/Cache/1/x", "data/Tarvello/settings", "tmp/Uninstall"}) {
      fs::create_directories((root_ / file).parent_path());
      std::ofstream(root_ / file) << "x";
    }
    // The Sub key makes the product key one that has a subkey; CancelDeletesNothing relies on the
    // key existing after SetUp.
    registry_ = RegistryStore({root_ / "registry/user", root_ / "registry/machine"});
    registry_.OpenKey(RegistryHive::LocalMachine,
                      std::string(kUninstallKeyPrefix) + "Tarvello\\Sub", true);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A UTF-8 byte order mark, then one path per CRLF line: two files, the log itself, the install
  // folder and the data folder. Tests that skip this call run with no log.
  void WriteLog() {
    std::ofstream log(install_ / "UnInstall.log", std::ios::binary);
    log << "\xef\xbb\xbf" << (install_ / "ferrolin").string() << "\r\n"
        << (install_ / "中文 文件.html").string() << "\r\n"
        << (install_ / "UnInstall.log").string() << "\r\n"
        << install_.string() << "\r\n"
        << (root_ / "data/Tarvello").string() << "\r\n";
  }

  // The context gives the log path, the running copy, the temporary folder (with a trailing
  // slash), a home folder, the registry and a batch runner that runs hidden. The product name is
  // read from this test binary itself.
  std::unique_ptr<Tfrm_uninstall> Window() {
    TUninstallContext context{(install_ / "UnInstall.log").string(),
                              (root_ / "tmp/Uninstall").string(),
                              (root_ / "tmp/").string(),
                              (root_ / "home").string(),
                              registry_,
                              [](const std::string& batch) { return RunBatchHidden(batch); }};
    auto window =
        std::make_unique<Tfrm_uninstall>(std::move(context), ReadProductName("/proc/self/exe"));
    std::string error;
    // MissingLogEndsWithTheProgressBarErrorAndDeletesNothing has no log file yet still passes this
    // check, then sees LogItems() empty.
    EXPECT_TRUE(window->LoadLog(error)) << error;
    window->show();
    // Waits until the window is mapped, so grab() and clicks act on a real window.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
  }

  template <typename T>
  static T* Child(QWidget& window, const char* name) {
    // Looks children up by objectName; returns null when no child has that name.
    return window.findChild<T*>(QString::fromLatin1(name));
  }

  // Checks the product key itself, not the Sub key created in SetUp.
  bool KeyExists() const {
    return registry_.KeyExists(RegistryHive::LocalMachine,
                               std::string(kUninstallKeyPrefix) + "Tarvello");
  }

  fs::path root_, install_;
  RegistryStore registry_{RegistryRoots{}};
};

TEST_F(UninstallWindowTest, UninstallButtonRemovesTheInstallationAndReports) {
  WriteLog();
  auto window = Window();
  EXPECT_EQ(window->windowTitle(), "Tarvello");
  EXPECT_EQ(Tfrm_uninstall::Caption(Child<QLabel>(*window, "Label20")), "卸载“Tarvello”");
  EXPECT_EQ(Tfrm_uninstall::Caption(Child<QLabel>(*window, "Label21")),
            "从您的计算机中卸载“Tarvello”");
  EXPECT_EQ(Tfrm_uninstall::Caption(Child<QLabel>(*window, "Label1")),
            "简体中文=这个向导将引导您卸载计算机中“Tarvello”，请点击“卸载(&U)"
            "”按钮，开始进行卸载程序操作。");
  // The caption keeps the & marker, while the displayed rich text turns it into an underline.
  EXPECT_TRUE(Child<QLabel>(*window, "Label1")->text().contains("“卸载(<u>U</u>)”"))
      << "& marks the underlined letter";
  EXPECT_EQ(window->size(), QSize(506, 342));
  EXPECT_FALSE(Child<QProgressBar>(*window, "ProgressBar1")->isVisible());
  const QString shot = QStringLiteral(FERROLIN_BINARY_DIR "/tests/gui/uninstall-window.png");
  EXPECT_TRUE(window->grab().save(shot)) << shot.toStdString();

  TMessageBoxAnswer answer;
  answer.Arm();
  auto* uninstall = Child<QPushButton>(*window, "btPre");
  ASSERT_EQ(uninstall->text(), "卸载(&U)");
  QTest::mouseClick(uninstall, Qt::LeftButton);
  EXPECT_TRUE(answer.Seen);
  EXPECT_EQ(answer.Text, "已经将“Tarvello”从您的电脑中移除！！！");
  EXPECT_EQ(answer.Caption, "Tarvello");
  EXPECT_EQ(answer.Icon, QMessageBox::Information);
  EXPECT_FALSE(window->isVisible());
  // Read after the window has hidden itself; the bar keeps the maximum the run gave it.
  EXPECT_EQ(Child<QProgressBar>(*window, "ProgressBar1")->maximum(), 3);
  EXPECT_FALSE(fs::exists(install_));
  EXPECT_FALSE(fs::exists(root_ / "data/Tarvello"));
  EXPECT_FALSE(KeyExists());
  // The hidden batch removes the running copy and then itself.
  EXPECT_TRUE(WaitFor([&] {
    // The batch runs after the click returns and deletes asynchronously, so this polls instead of
    // checking once.
    return !fs::exists(root_ / "tmp/Uninstall") && !fs::exists(root_ / "tmp/_deleteme.bat");
  }));
}

TEST_F(UninstallWindowTest, MissingLogEndsWithTheProgressBarErrorAndDeletesNothing) {
  ASSERT_TRUE(LoadQtTranslations());  // as the program does, so the box speaks Chinese throughout
  auto window = Window();
  // Without a log the window still opens, but has nothing to remove.
  EXPECT_TRUE(window->LogItems().empty());
  TMessageBoxAnswer answer;
  answer.Arm();
  QTest::mouseClick(Child<QPushButton>(*window, "btPre"), Qt::LeftButton);
  EXPECT_TRUE(answer.Seen);
  EXPECT_EQ(answer.Icon, QMessageBox::Critical);
  EXPECT_EQ(answer.Text, "卸载记录缺失或不完整，无法卸载。");
  EXPECT_EQ(answer.OkText, "确定");
  EXPECT_TRUE(window->isVisible());
  // On this failure path the progress bar stays shown, unlike before the click.
  EXPECT_TRUE(Child<QProgressBar>(*window, "ProgressBar1")->isVisible());
  EXPECT_TRUE(fs::exists(install_ / "ferrolin"));
  EXPECT_TRUE(KeyExists());
  EXPECT_FALSE(fs::exists(root_ / "tmp/_deleteme.bat"));
}

TEST_F(UninstallWindowTest, CancelDeletesNothing) {
  WriteLog();
  auto window = Window();
  // btNext acts as Cancel on this page: the window closes and nothing is touched.
  QTest::mouseClick(Child<QPushButton>(*window, "btNext"), Qt::LeftButton);
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(fs::exists(install_ / "ferrolin"));
  EXPECT_TRUE(fs::exists(root_ / "data/Tarvello/settings"));
  EXPECT_TRUE(fs::exists(root_ / "tmp/Uninstall"));
  EXPECT_TRUE(KeyExists());
}

// The process whose program file is `program`, or 0.
pid_t FindProcessRunning(const fs::path& program) {
  std::error_code error;
  // The error_code overloads never throw. Processes whose exe link cannot be read give an empty
  // path, which never equals program.
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError) == program)
      return std::stoi(entry.path().filename());
  }
  return 0;
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  // cmdline ends every argument with a NUL, so splitting on '\0' yields no empty trailing
  // argument.
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

TEST_F(UninstallWindowTest, FirstPhaseStartsATemporaryCopyWithTheLogPath) {
  const fs::path program = install_ / "Uninstall";
  fs::copy_file(FERROLIN_BINARY_DIR "/uninstall/Uninstall", program);
  // Removed so that any process found running the copy must have been started by this launcher.
  fs::remove(root_ / "tmp/Uninstall");
  QProcess launcher;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TMPDIR", QString::fromStdString((root_ / "tmp").string()));
  launcher.setProcessEnvironment(environment);
  launcher.start(QString::fromStdString(program.string()), {});
  ASSERT_TRUE(launcher.waitForFinished(20000));
  EXPECT_EQ(launcher.exitCode(), 0);

  const fs::path copy = root_ / "tmp/Uninstall";
  pid_t started = 0;
  // The assignment inside the lambda keeps the pid of the last successful poll.
  EXPECT_TRUE(WaitFor([&] { return (started = FindProcessRunning(copy)) != 0; }));
  ASSERT_NE(started, 0);
  EXPECT_EQ(CommandLine(started),
            (std::vector<std::string>{copy.string(), (install_ / "UnInstall.log").string()}));
  ::kill(started, SIGTERM);

  // A copy that cannot be made ends the launcher silently.
  environment.insert("TMPDIR", QString::fromStdString((root_ / "no such dir").string()));
  // Second run: the copy cannot be made because the temporary folder does not exist; the launcher
  // must still exit 0 and must not create that folder.
  launcher.setProcessEnvironment(environment);
  launcher.start(QString::fromStdString(program.string()), {});
  ASSERT_TRUE(launcher.waitForFinished(20000));
  EXPECT_EQ(launcher.exitCode(), 0);
  EXPECT_FALSE(fs::exists(root_ / "no such dir"));
}

TEST_F(UninstallWindowTest, WholeRunFromTheInstallationLeavesNothingBehind) {
  const fs::path program = install_ / "Uninstall";
  const fs::path copy = root_ / "tmp/Uninstall";
  fs::copy_file(FERROLIN_BINARY_DIR "/uninstall/Uninstall", program);
  fs::remove(copy);
  WriteLog();
  // Re-rooted at folders inside the one handed to the child through FERROLIN_REGISTRY_ROOT, so
  // KeyExists inspects the key the child removes.
  registry_ =
      RegistryStore({root_ / "registry/HKEY_CURRENT_USER", root_ / "registry/HKEY_LOCAL_MACHINE"});
  registry_.OpenKey(RegistryHive::LocalMachine, std::string(kUninstallKeyPrefix) + "Tarvello\\Sub",
                    true);
  QProcess launcher;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TMPDIR", QString::fromStdString((root_ / "tmp").string()));
  environment.insert("FERROLIN_REGISTRY_ROOT",
                     QString::fromStdString((root_ / "registry").string()));
  environment.insert("HOME", QString::fromStdString((root_ / "home").string()));
  launcher.setProcessEnvironment(environment);
  launcher.start(QString::fromStdString(program.string()), {});
  ASSERT_TRUE(launcher.waitForFinished(20000));

  pid_t started = 0;
  ASSERT_TRUE(WaitFor([&] { return (started = FindProcessRunning(copy)) != 0; }));
  const QString window = test::WaitForWindow(started, "Tarvello");
  ASSERT_NE(window, "");
  // The window is focused first so that alt+u reaches it and triggers the button whose caption
  // marks U.
  ASSERT_EQ(test::Xdotool({"windowfocus", "--sync", window, "key", "alt+u"}), 0);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(install_ / "ferrolin"); }, 20s))
      << "the uninstall did not run";
  // The completion message: answered until the program has ended.
  EXPECT_TRUE(WaitFor(
      [&] {
        // The exe link reads as empty once the process has gone. Until then, every poll presses
        // Return at the completion message.
        std::error_code gone;
        if (fs::read_symlink("/proc/" + std::to_string(started) + "/exe", gone).empty())
          return true;
        test::Xdotool({"key", "Return"});
        return false;
      },
      20s));
  EXPECT_TRUE(
      WaitFor([&] { return !fs::exists(copy) && !fs::exists(root_ / "tmp/_deleteme.bat"); }, 20s))
      << "the batch removes the copy once it has ended, then itself";
  EXPECT_FALSE(fs::exists(install_));
  EXPECT_FALSE(fs::exists(root_ / "data/Tarvello"));
  EXPECT_FALSE(KeyExists());
}

}  // namespace
}  // namespace ferrolin

// The window's hidden batch runs in this program's runner mode.
int main(int argc, char** argv) {
  // Runs before InitGoogleTest, so a batch runner start is handled before gtest reads the command
  // line.
  ferrolin::RunBatchRunnerIfAsked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
