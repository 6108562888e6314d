// Install → run → uninstall as a user meets it: cmake --install into a fresh prefix, the client
// started from its menu entry (the launcher, which runs the user's own copy of the program folder)
// signing in to a real node, and the uninstall from the menu driven through its window. The
// installation leaves everything else as it was, the user's run and uninstall leave the
// installation as it was, and the uninstall leaves nothing of the user's copy.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/RegistryStore.h"
#include "tests/gui/Xdotool.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;

// The upper bound, in milliseconds, for each wait on the node, a process or a window.
constexpr int kWaitMs = 30000;
// The key under which uninstall entries live. The test's neighbour "Other" and the program's own
// entry are both placed beneath it.
constexpr const char* kUninstallKey = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // Reads the whole file as bytes. A missing file yields an empty string because the stream fails.
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteFile(const fs::path& path, const std::string& text) {
  // The parent directories are made first, so files can be written into a fresh tree.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every regular file under `root` with its content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Keys are full paths, so two snapshots compare file by file.
  std::map<std::string, std::string> files;
  std::error_code error;
  // With the error_code overload, a missing root gives an empty map instead of throwing.
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path());
  }
  return files;
}

// Returns the pid of the first /proc entry whose exe link resolves to `program`, or 0 if there is
// none. Entries that cannot be read are passed over.
pid_t FindProcessRunning(const fs::path& program) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError) == program)
      return std::stoi(entry.path().filename());
  }
  return 0;
}

bool Running(pid_t pid) {
  std::error_code gone;
  // A process counts as running while its exe link can still be read. Once it is gone, the read
  // fails and returns an empty path.
  return !fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone).empty();
}

class InstallCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid makes the folder unique to this run. It is removed first to clear anything left by
    // an earlier run with the same pid.
    root_ = fs::temp_directory_path() / ("install-cycle-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    prefix_ = root_ / "usr";
    program_ = prefix_ / "lib/tarvello";
    users_ = root_ / "home/.local/share/tarvello";
    launchers_ = prefix_ / "share/applications/tarvello";
    registry_ = root_ / "registry";
    // These are the folders that Environment() points child processes at.
    for (const char* dir : {"tmp", "home", "run", "state"}) fs::create_directories(root_ / dir);
    // owner_all gives mode 0700, the mode a runtime directory for XDG_RUNTIME_DIR must have.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ::setenv("FERROLIN_REGISTRY_ROOT", registry_.c_str(), 1);
    // Neighbours the installation must leave alone.
    WriteFile(prefix_ / "share/applications/other.desktop", "[Desktop Entry]\n");
    WriteFile(prefix_ / "share/icons/hicolor/48x48/apps/other.png", "png");
    WriteFile(prefix_ / "lib/other/keep", "keep");
    // The neighbour entry is written before the first snapshot, so the install is shown to leave
    // it alone.
    auto other =
        Machine().OpenKey(RegistryHive::LocalMachine, std::string(kUninstallKey) + "Other", true);
    ASSERT_TRUE(other && other->WriteString("DisplayName", "Other"));
  }
  void TearDown() override {
    // A client left running by a failed assertion is killed before its folders are deleted.
    if (client_.state() != QProcess::NotRunning) {
      client_.kill();
      client_.waitForFinished();
    }
    fs::remove_all(root_);
  }

  RegistryStore Machine() const {
    // The store uses the same folder that FERROLIN_REGISTRY_ROOT gives child processes, with one
    // subfolder per hive.
    return RegistryStore({registry_ / "HKEY_CURRENT_USER", registry_ / "HKEY_LOCAL_MACHINE"});
  }
  std::map<std::string, std::string> Installed() const {
    // The installation is taken as the prefix's files plus the machine hive. The user hive is left
    // out, so per-user writes do not count.
    auto files = Snapshot(prefix_);
    files.merge(Snapshot(registry_ / "HKEY_LOCAL_MACHINE"));
    return files;
  }

  // Registry, runtime, state, temp and home all point under root_. Nothing the client or the
  // uninstaller writes can reach the real user's folders.
  QProcessEnvironment Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FERROLIN_REGISTRY_ROOT", QString::fromStdString(registry_.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root_ / "run").string()));
    env.insert("XDG_STATE_HOME", QString::fromStdString((root_ / "state").string()));
    env.insert("TMPDIR", QString::fromStdString((root_ / "tmp").string()));
    env.insert("HOME", QString::fromStdString((root_ / "home").string()));
    return env;
  }

  void Install() {
    std::string out;
    // Only the client component is installed into prefix_. On failure, the command's output is
    // printed.
    ASSERT_EQ(testing::RunProgram({FERROLIN_CMAKE_COMMAND, "--install", FERROLIN_BINARY_DIR,
                                   "--prefix", prefix_.string(), "--component", "client"},
                                  &out),
              0)
        << out;
  }

  // The client pointed at `node`, as an administrator sets it up for every new user.
  void WriteSettings(const testing::TNodeProcess& node) {
    // The settings point each of the client's server ports at the node on 127.0.0.1. The other
    // hosts point at the local machine.
    WriteFile(
        root_ / "etc/tarvello/confing.ini",
        "[server]\r\naddress=127.0.0.1\r\naddressing_port=" + std::to_string(node.AddressingPort) +
            "\r\nmessage_port=" + std::to_string(node.MessagePort) +
            "\r\ntask_port=" + std::to_string(node.TaskPort) +
            "\r\n[hosts]\r\nportal=127.0.0.1:9\r\ngeo=127.0.0.1:9\r\n");
  }

  bool WaitForInstallationRow(const testing::TNodeProcess& node, const char* zxf) {
    return QTest::qWaitFor(
        [&] {
          const auto rows = node.QueryDatabase("select zxf from Table_installation");
          // The row count must be exactly 1, so a duplicate installation row fails the wait as
          // well.
          return rows.size() == 1 && rows[0].at("zxf") == zxf;
        },
        kWaitMs);
  }

  // The program a menu entry's Exec line starts, with its arguments.
  std::pair<QString, QStringList> MenuCommand(const fs::path& entry) const {
    const std::string text = ReadFile(entry);
    // Only an Exec line whose program is quoted is recognised. An entry without one gives an empty
    // pair.
    const auto at = text.find("\nExec=\"");
    if (at == std::string::npos) return {};
    // `start` skips the seven characters of \nExec=" and `end` is the closing quote. For example,
    // Exec="/p/bin/x" --uninstall gives /p/bin/x and {"--uninstall"}.
    const auto start = at + 7, end = text.find('"', start);
    const auto line = text.find('\n', end);
    QStringList arguments =
        QString::fromStdString(text.substr(end + 1, line - end - 1)).split(' ', Qt::SkipEmptyParts);
    return {QString::fromStdString(text.substr(start, end - start)), arguments};
  }

  fs::path root_, prefix_, program_, users_, launchers_, registry_;
  QProcess client_;
};

TEST_F(InstallCycleTest, ClientRunsFromTheMenuInTheUsersFolderAndItsUninstallRemovesThatFolder) {
  // Taken before the install, so the neighbours' contents can be compared afterwards.
  const auto before = Installed();
  Install();

  for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64"}) {
    const fs::path icon = prefix_ / "share/icons/hicolor" / size / "apps/tarvello.png";
    EXPECT_TRUE(fs::is_regular_file(icon)) << icon;
  }
  const fs::path launcher = prefix_ / "bin/tarvello";
  for (const fs::path& file : {launcher, program_ / "ferrolin", program_ / "Uninstall",
                               program_ / "404.html", prefix_ / "share/man/man1/tarvello.1.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  EXPECT_FALSE(fs::exists(program_ / "UnInstall.log")) << "each user's log is in the user's folder";
  const auto start = MenuCommand(launchers_ / "tarvello.desktop");
  EXPECT_EQ(start.first.toStdString(), launcher.string());
  EXPECT_TRUE(start.second.isEmpty()) << start.second.join(' ').toStdString();
  const auto uninstall = MenuCommand(launchers_ / "uninstall.desktop");
  EXPECT_EQ(uninstall.first.toStdString(), launcher.string());
  EXPECT_EQ(uninstall.second, QStringList{"--uninstall"});
  EXPECT_NE(ReadFile(launchers_ / "tarvello.desktop").find("\nIcon=tarvello\n"), std::string::npos);
  auto entry =
      Machine().OpenKey(RegistryHive::LocalMachine, std::string(kUninstallKey) + "Tarvello", false);
  ASSERT_TRUE(entry);
  std::string uninstallString;
  EXPECT_EQ(entry->ReadString("UninstallString", uninstallString), RegistryStatus::Ok);
  // The registered uninstall command is the launcher with --uninstall, the same as the menu entry.
  EXPECT_EQ(uninstallString, "\"" + launcher.string() + "\" --uninstall");
  auto installed = Installed();
  for (const auto& [path, text] : before) {
    // Each file that existed before must keep its content. A deleted file shows as "(gone)".
    EXPECT_EQ(installed.count(path) ? installed.at(path) : "(gone)", text) << path;
  }

  // Started from the menu: the user's folder is made, the client signs in to the node from there.
  testing::TNodeProcess node;
  // The ports are chosen before the node starts, and WriteSettings then copies them into the
  // client's settings.
  node.AddressingPort = testing::FreePort();
  node.TaskPort = testing::FreePort();
  node.MessagePort = testing::FreePort();
  ASSERT_TRUE(node.Start());
  WriteSettings(node);
  // This snapshot, taken after the install, is the baseline that the run and the uninstall must
  // both keep.
  installed = Installed();
  client_.setProcessEnvironment(Environment());
  // The client's stderr goes to the test output.
  client_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  client_.start(start.first, start.second);
  ASSERT_TRUE(client_.waitForStarted());
  EXPECT_NE(test::WaitForWindow(client_.processId(), "Tarvello"), "");
  // The test stops if the client never signs in, and prints the node's log path.
  ASSERT_TRUE(WaitForInstallationRow(node, "在线")) << node.LogFile;
  std::error_code gone;
  // The exe link shows that the running client is the user's copy, not the one under program_.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(client_.processId()) + "/exe", gone),
            users_ / "ferrolin");
  ::kill(static_cast<pid_t>(client_.processId()), SIGTERM);
  ASSERT_TRUE(client_.waitForFinished(kWaitMs));
  EXPECT_EQ(client_.exitCode(), 0);
  EXPECT_TRUE(WaitForInstallationRow(node, "下线"));
  EXPECT_TRUE(fs::exists(users_ / "Cache")) << "the client keeps its cache beside itself";
  EXPECT_TRUE(fs::exists(users_ / "confing.ini"));
  EXPECT_EQ(Installed(), installed) << "the installation is read, never written";

  // Uninstall from the menu: the user's uninstaller, through its window.
  QProcess launcherProcess;
  launcherProcess.setProcessEnvironment(Environment());
  // The launcher is waited on to the end. What it leaves running is the uninstaller copy in
  // root_/tmp, where TMPDIR points.
  launcherProcess.start(uninstall.first, uninstall.second);
  ASSERT_TRUE(launcherProcess.waitForFinished(kWaitMs));
  const fs::path copy = root_ / "tmp/Uninstall";
  pid_t started = 0;
  // The copy is not a child of this test, so its pid is found through /proc.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (started = FindProcessRunning(copy)) != 0; }, kWaitMs));
  const QString window = test::WaitForWindow(started, "Tarvello");
  ASSERT_NE(window, "");
  // The window is focused first so that the alt+u key press reaches it.
  ASSERT_EQ(test::Xdotool({"windowfocus", "--sync", window, "key", "alt+u"}), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(users_ / "ferrolin"); }, kWaitMs))
      << "the uninstall did not run";
  // The completion message: answered until the program has ended.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        // Return is sent on every poll until the uninstaller has exited.
        if (!Running(started)) return true;
        test::Xdotool({"key", "Return"});
        return false;
      },
      kWaitMs));
  // Both the copied uninstaller and the batch file must disappear from the temp folder.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !fs::exists(copy) && !fs::exists(root_ / "tmp/_deleteme.bat"); }, kWaitMs));

  EXPECT_FALSE(fs::exists(users_));
  EXPECT_EQ(Installed(), installed) << "the machine's installation and its entry stay";
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  // QProcess and QTest::qWaitFor need an event loop but no widgets, because windows are driven
  // through xdotool.
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
