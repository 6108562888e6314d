// The Debian packages installed with dpkg into a scratch root, and the client started there by two
// new users who are in no group of the package's: each gets a program folder and browser profile
// of their own, the machine keeps one computer code (one installation row on the node), and what
// one user's client does to its program leaves the other user's alone. Also: the installed,
// read-only program folder run directly is reported to the user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/gui/Xdotool.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A user of this machine that no account names: no home but the one given, no groups.
struct TUser {
  uid_t Uid = 0;
  fs::path Home;
  fs::path Folder() const { return Home / ".local/share/tarvello"; }
};

// A free user id, not in the password database.
uid_t UnusedUid(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}

class PackagedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs with dpkg and starts users' clients: as root";
    std::string out;
    if (testing::RunProgram({"/usr/bin/env", "sh", "-c", "command -v dpkg && command -v setpriv"},
                            &out) != 0)
      GTEST_SKIP() << "needs dpkg and setpriv";
    root_ = fs::temp_directory_path() / ("packaged-client-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* dir : {"var/lib/dpkg/updates", "var/lib/dpkg/info", "home", "run"})
      fs::create_directories(root_ / dir);
    for (const char* file : {"var/lib/dpkg/status", "var/lib/dpkg/available"})
      WriteFile(root_ / file, "");
    fs::permissions(root_, fs::perms(0755));
    std::vector<std::string> dpkg = {"/usr/bin/env",
                                     "dpkg",
                                     "--root=" + root_.string(),
                                     "--force-script-chrootless",
                                     "--force-depends",
                                     "--log=/dev/null",
                                     "--install"};
    for (const char* package : {"tarvello", "ferrolin-node", "ferrolin-tools"})
      dpkg.push_back(std::string(FERROLIN_PACKAGES_DIR) + "/" + package + "_2.32_amd64.deb");
    ASSERT_EQ(testing::RunProgram(dpkg, &out), 0) << out;

    node_.AddressingPort = testing::FreePort();
    node_.TaskPort = testing::FreePort();
    node_.MessagePort = testing::FreePort();
    ASSERT_TRUE(node_.Start());
    // The administrator's settings for every new user.
    WriteFile(
        root_ / "etc/tarvello/confing.ini",
        "[server]\r\naddress=127.0.0.1\r\naddressing_port=" + std::to_string(node_.AddressingPort) +
            "\r\nmessage_port=" + std::to_string(node_.MessagePort) +
            "\r\ntask_port=" + std::to_string(node_.TaskPort) +
            "\r\n[hosts]\r\nportal=127.0.0.1:9\r\ngeo=127.0.0.1:9\r\n");
  }
  void TearDown() override {
    for (auto* client : {&first_, &second_}) {
      if (client->state() != QProcess::NotRunning) {
        client->kill();
        client->waitForFinished();
      }
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  TUser NewUser(const std::string& name, uid_t after) {
    TUser user{UnusedUid(after), root_ / "home" / name};
    const fs::path runtime = root_ / "run" / name;
    for (const fs::path& dir : {user.Home, runtime}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms(0700));
      EXPECT_EQ(::chown(dir.c_str(), user.Uid, user.Uid), 0);
    }
    // The display's key, as the user's session would have it.
    if (const char* xauthority = std::getenv("XAUTHORITY"); xauthority && fs::exists(xauthority)) {
      fs::copy_file(xauthority, user.Home / ".Xauthority");
      EXPECT_EQ(::chown((user.Home / ".Xauthority").c_str(), user.Uid, user.Uid), 0);
    }
    return user;
  }

  // `program` run by `user` with their own environment, as their desktop session starts it.
  void StartAs(QProcess& process, const TUser& user, const fs::path& program) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "FERROLIN_REGISTRY_ROOT", "TMPDIR"})
      env.remove(name);
    env.insert("HOME", QString::fromStdString(user.Home.string()));
    env.insert("XDG_RUNTIME_DIR",
               QString::fromStdString((root_ / "run" / user.Home.filename()).string()));
    if (fs::exists(user.Home / ".Xauthority"))
      env.insert("XAUTHORITY", QString::fromStdString((user.Home / ".Xauthority").string()));
    process.setProcessEnvironment(env);
    process.start("setpriv",
                  {"--reuid=" + QString::number(user.Uid), "--regid=" + QString::number(user.Uid),
                   "--clear-groups", "--", QString::fromStdString(program.string())});
    ASSERT_TRUE(process.waitForStarted());
  }

  // The menu entry's program: what the desktop starts.
  fs::path MenuProgram() const {
    const std::string entry = ReadFile(root_ / "usr/share/applications/tarvello/tarvello.desktop");
    const auto at = entry.find("\nExec=\"") + 7;
    return root_ / fs::path(entry.substr(at, entry.find('"', at) - at)).relative_path();
  }

  std::vector<std::map<std::string, std::string>> Installations() const {
    return node_.QueryDatabase("select computer_code, login_count, zxf from Table_installation");
  }

  // Waits until the installation row shows `zxf` after `logins` sign-ins.
  bool WaitForRow(const char* zxf, int logins) const {
    return QTest::qWaitFor(
        [&] {
          const auto rows = Installations();
          return rows.size() == 1 && rows[0].at("zxf") == zxf &&
                 rows[0].at("login_count") == std::to_string(logins);
        },
        kWaitMs);
  }

  // The client of `user` from the menu: its window, its sign-in, then ended as the session ends.
  void RunFromMenu(QProcess& client, const TUser& user, int logins) {
    StartAs(client, user, MenuProgram());
    ASSERT_NE(test::WaitForWindow(client.processId(), "Tarvello"), "");
    EXPECT_TRUE(WaitForRow("在线", logins)) << node_.LogFile;
    std::error_code gone;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(client.processId()) + "/exe", gone),
              user.Folder() / "ferrolin");
    ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
    ASSERT_TRUE(client.waitForFinished(kWaitMs));
    EXPECT_TRUE(WaitForRow("下线", logins));
  }

  fs::path root_;
  testing::TNodeProcess node_;
  QProcess first_, second_;
};

TEST_F(PackagedClientTest, TwoUsersEachRunTheirOwnCopyOnOneComputerCode) {
  const TUser first = NewUser("first", 42001);
  const TUser second = NewUser("second", first.Uid + 1);
  RunFromMenu(first_, first, 1);
  RunFromMenu(second_, second, 2);

  for (const TUser* user : {&first, &second}) {
    SCOPED_TRACE(user->Home);
    struct stat folder {};
    ASSERT_EQ(::stat(user->Folder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, user->Uid);
    EXPECT_EQ(folder.st_mode & 07777, 0700u) << "no other user reads this one's cookies";
    EXPECT_EQ(ReadFile(user->Folder() / "ferrolin"), ReadFile(root_ / "usr/lib/tarvello/ferrolin"));
    EXPECT_TRUE(fs::exists(user->Folder() / "confing.ini"));
    // The browser profile of each start lies in the user's own folder.
    EXPECT_FALSE(fs::is_empty(user->Folder() / "Cache"));
  }
  const auto rows = Installations();
  ASSERT_EQ(rows.size(), 1u) << "one computer code for the machine";
  EXPECT_FALSE(rows[0].at("computer_code").empty());

  // The first user's client upgraded itself: a newer program in that user's folder only.
  const std::string upgraded =
      "#!/bin/sh\n[ \"$1\" = --version ] && { echo 2.33; exit 0; }\necho upgraded >\"$HOME/ran\"\n";
  WriteFile(first.Folder() / "ferrolin", upgraded);
  StartAs(first_, first, MenuProgram());
  ASSERT_TRUE(first_.waitForFinished(kWaitMs));
  EXPECT_EQ(ReadFile(first.Home / "ran"), "upgraded\n") << "the launcher keeps the newer program";
  EXPECT_EQ(ReadFile(first.Folder() / "ferrolin"), upgraded);
  // The second user's program is still the installed one, and a second start keeps the code.
  RunFromMenu(second_, second, 3);
  EXPECT_EQ(ReadFile(second.Folder() / "ferrolin"), ReadFile(root_ / "usr/lib/tarvello/ferrolin"));
  EXPECT_EQ(Installations().size(), 1u) << "no second installation row";
}

TEST_F(PackagedClientTest, AProgramFolderTheUserCannotWriteIsReportedOnce) {
  const TUser user = NewUser("portable", 42101);
  StartAs(first_, user, root_ / "usr/lib/tarvello/ferrolin");
  std::string log;
  const auto reported = [&] {
    log += first_.readAllStandardError().toStdString();
    return log.find("cannot be written") != std::string::npos;
  };
  ASSERT_TRUE(QTest::qWaitFor(reported, kWaitMs)) << log;
  EXPECT_NE(log.find((root_ / "usr/lib/tarvello/").string()), std::string::npos) << log;
  EXPECT_NE(test::WaitForWindow(first_.processId(), "Tarvello"), "");
  ::kill(static_cast<pid_t>(first_.processId()), SIGTERM);
  ASSERT_TRUE(first_.waitForFinished(kWaitMs));
  log += first_.readAllStandardError().toStdString();
  EXPECT_EQ(log.find("cannot be written"), log.rfind("cannot be written")) << "once: " << log;
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
