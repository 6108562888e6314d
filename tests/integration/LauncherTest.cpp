// The client's launcher (/usr/bin/tarvello) against an installed folder of stand-in programs: the
// user's own program folder it makes, refreshes or leaves, the settings it hands a new user, and
// the uninstall it starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// A stand-in client: answers --version with `version` (and notes that it was asked), otherwise
// notes where it ran and with what.
std::string StandIn(const std::string& version) {
  return "#!/bin/sh\n"
         "[ \"$1\" = --version ] && { echo \"$0\" >>\"$ASKED\"; echo " +
         version +
         "; exit 0; }\n"
         "echo \"$0 $*\" >>\"$RUNS\"\n";
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("launcher-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    installed_ = root_ / "usr/lib/tarvello";
    launcher_ = root_ / "usr/bin/tarvello";
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(launcher_.parent_path());
    fs::copy_file(FERROLIN_LAUNCHER, launcher_);
    fs::permissions(launcher_, fs::perms(0755));
    Install("2.32");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Install(const std::string& version) {
    WriteFile(installed_ / "ferrolin", StandIn(version), fs::perms(0755));
    WriteFile(installed_ / "Uninstall", "#!/bin/sh\necho \"$0 $*\" >>\"$RUNS\"\n", fs::perms(0755));
    WriteFile(installed_ / "404.html", "<html>" + version + "</html>");
  }

  // Runs the launcher with a clean environment of this user; its output in `out`.
  int Launch(const std::vector<std::string>& arguments, std::string* out = nullptr,
             const std::string& xdgDataHome = "") {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-i",
                                     "PATH=/usr/bin:/bin",
                                     "HOME=" + home_.string(),
                                     "RUNS=" + (root_ / "runs").string(),
                                     "ASKED=" + (root_ / "asked").string()};
    if (!xdgDataHome.empty()) argv.push_back("XDG_DATA_HOME=" + xdgDataHome);
    argv.push_back(launcher_.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string ignored;
    return testing::RunProgram(argv, out ? out : &ignored);
  }

  fs::path Folder() const { return home_ / ".local/share/tarvello"; }
  std::string Runs() const { return ReadFile(root_ / "runs"); }

  fs::path root_, installed_, launcher_, home_;
};

TEST_F(LauncherTest, FirstStartMakesThePrivateFolderAndRunsTheClientFromIt) {
  WriteFile(root_ / "etc/tarvello/confing.ini", "[server]\r\naddress=10.0.0.5\r\n");
  std::string out;
  ASSERT_EQ(Launch({"--minimized", "a b"}, &out), 0) << out;

  EXPECT_EQ(Runs(), (Folder() / "ferrolin").string() + " --minimized a b\n");
  for (const char* name : {"ferrolin", "Uninstall", "404.html"})
    EXPECT_EQ(ReadFile(Folder() / name), ReadFile(installed_ / name)) << name;
  struct stat folder {};
  ASSERT_EQ(::stat(Folder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u) << "the user's cookies and settings are the user's";
  EXPECT_EQ(ReadFile(Folder() / "confing.ini"), "[server]\r\naddress=10.0.0.5\r\n");
  // The user's uninstall log: the user's files, the user's folder, no second folder.
  std::string log = "\xef\xbb\xbf";
  for (const char* name : {"ferrolin", "Uninstall", "404.html", "UnInstall.log"})
    log += (Folder() / name).string() + "\r\n";
  log += Folder().string() + "\r\n\r\n";
  EXPECT_EQ(ReadFile(Folder() / "UnInstall.log"), log);

  // The user's own settings stay the user's on later starts.
  WriteFile(Folder() / "confing.ini", "[server]\r\naddress=10.0.0.6\r\n");
  ASSERT_EQ(Launch({}), 0);
  EXPECT_EQ(ReadFile(Folder() / "confing.ini"), "[server]\r\naddress=10.0.0.6\r\n");
}

TEST_F(LauncherTest, RefreshesTheUsersProgramOnlyWhenTheInstalledOneIsNewer) {
  const struct {
    const char* installed;
    std::string users;  // the program in the user's folder before the start
    bool refreshed;
  } cases[] = {
      {"2.33", StandIn("2.32"), true},   // the package was upgraded
      {"2.4", StandIn("2.32"), true},    // versions are numbers: 2.4 is above 2.32
      {"2.32", StandIn("2.33"), false},  // the user's client upgraded itself
      {"2.40", StandIn("2.4"), false},   // the same number
      {"2.32", StandIn("2.32") + "# rebuilt\n", false},
      {"2.32", "#!/bin/sh\nexit 3\n", true},  // a program that cannot say its version
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " over " + c.users);
    fs::remove_all(Folder());
    Install("2.32");
    ASSERT_EQ(Launch({}), 0);
    WriteFile(Folder() / "ferrolin", c.users, fs::perms(0700));
    WriteFile(Folder() / "404.html", "the user's");
    Install(c.installed);
    fs::remove(root_ / "runs");
    ASSERT_EQ(Launch({}), 0);
    EXPECT_EQ(ReadFile(Folder() / "ferrolin"),
              c.refreshed ? ReadFile(installed_ / "ferrolin") : c.users);
    EXPECT_EQ(ReadFile(Folder() / "404.html"),
              c.refreshed ? ReadFile(installed_ / "404.html") : "the user's");
    EXPECT_EQ(Runs(), (Folder() / "ferrolin").string() + " \n") << "it runs the user's program";
  }
}

// Asking a program its version loads all its libraries: each file is asked once.
TEST_F(LauncherTest, AsksEachProgramItsVersionOnce) {
  for (int start = 0; start < 3; ++start) ASSERT_EQ(Launch({}), 0);
  EXPECT_EQ(ReadFile(root_ / "asked"), (installed_ / "ferrolin").string() + "\n")
      << "the user's copy is the installed program, whose version is known";
  WriteFile(Folder() / "ferrolin", StandIn("2.35"), fs::perms(0700));  // upgraded itself
  for (int start = 0; start < 2; ++start) ASSERT_EQ(Launch({}), 0);
  EXPECT_EQ(ReadFile(root_ / "asked"),
            (installed_ / "ferrolin").string() + "\n" + (Folder() / "ferrolin").string() + "\n");
}

TEST_F(LauncherTest, PutsBackAMissingFileAndHonoursXdgDataHome) {
  const fs::path data = root_ / "data";
  ASSERT_EQ(Launch({}, nullptr, data.string()), 0);
  const fs::path folder = data / "tarvello";
  ASSERT_TRUE(fs::exists(folder / "ferrolin"));
  EXPECT_FALSE(fs::exists(Folder())) << "XDG_DATA_HOME decides where the folder is";
  fs::remove(folder / "404.html");
  ASSERT_EQ(Launch({}, nullptr, data.string()), 0);
  EXPECT_EQ(ReadFile(folder / "404.html"), ReadFile(installed_ / "404.html"));
  // A relative XDG_DATA_HOME is no base directory: the default one is used.
  ASSERT_EQ(Launch({}, nullptr, "relative/data"), 0);
  EXPECT_TRUE(fs::exists(Folder() / "ferrolin"));
}

TEST_F(LauncherTest, UninstallRunsTheUsersUninstallerAndNeverMakesAFolder) {
  std::string out;
  ASSERT_EQ(Launch({"--uninstall"}, &out), 0) << out;
  EXPECT_NE(out.find("nothing to uninstall"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(Runs(), "");

  ASSERT_EQ(Launch({}), 0);
  fs::remove(root_ / "runs");
  ASSERT_EQ(Launch({"--uninstall"}), 0);
  EXPECT_EQ(Runs(), (Folder() / "Uninstall").string() + " \n");
}

TEST_F(LauncherTest, WithoutAnInstalledProgramItSaysSoAndFails) {
  fs::remove(installed_ / "ferrolin");
  std::string out;
  EXPECT_EQ(Launch({}, &out), 1);
  EXPECT_NE(out.find("no installed program in " + installed_.string()), std::string::npos) << out;
}

}  // namespace
}  // namespace ferrolin
