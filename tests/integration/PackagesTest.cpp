// The Debian packages of one build: what each holds, its control fields and dependencies, what
// lintian says, the installation log and uninstall entry inside the client's package, and the
// node's service unit as systemd reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;

// Runs a program found on the search path; its exit code, stdout and stderr in `out`.
int RunProgram(std::vector<std::string> argv, std::string* out) {
  argv.insert(argv.begin(), "/usr/bin/env");
  return testing::RunProgram(argv, out);
}

bool HaveProgram(const std::string& name) {
  std::string out;
  return RunProgram({"sh", "-c", "command -v " + name}, &out) == 0;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class PackagesTest : public ::testing::Test {
 protected:
  // cpack runs once for all tests, as the PackagesBuild fixture before them; each test extracts
  // into a folder of its own.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("packages-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    if (!HaveProgram("dpkg-deb") || !HaveProgram("dpkg-shlibdeps"))
      GTEST_SKIP() << "dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed to build packages";
    for (const auto& package : Built()) {
      ASSERT_TRUE(fs::exists(Package(package))) << "the PackagesBuild test made no " << package;
    }
  }

  static fs::path Package(const std::string& name) {
    return fs::path(FERROLIN_PACKAGES_DIR) / (name + "_2.32_amd64.deb");
  }
  static std::string Field(const std::string& package, const std::string& field) {
    std::string out;
    RunProgram({"dpkg-deb", "--field", Package(package).string(), field}, &out);
    return out;
  }
  static std::string Contents(const std::string& package) {
    std::string out;
    RunProgram({"dpkg-deb", "--contents", Package(package).string()}, &out);
    return out;
  }
  static fs::path Extract(const std::string& package) {
    const fs::path into = root_ / "extracted" / package;
    fs::create_directories(into);
    std::string out;
    EXPECT_EQ(RunProgram({"dpkg-deb", "--extract", Package(package).string(), into.string()}, &out),
              0)
        << out;
    return into;
  }
  static std::vector<std::string> Built() {
    std::vector<std::string> packages = {"ferrolin-node", "ferrolin-tools"};
    if (FERROLIN_WITH_CLIENT) packages.push_back("tarvello");
    return packages;
  }

  static inline fs::path root_;
};

TEST_F(PackagesTest, EachPackageHoldsItsFilesAndDeclaresWhatTheyLinkAgainst) {
  const struct {
    const char* package;
    std::vector<std::string> files;
    std::vector<std::string> depends;
  } cases[] = {
      {"ferrolin-node",
       {"./usr/bin/ferrolin-node", "./lib/systemd/system/ferrolin-node.service",
        "./usr/share/doc/ferrolin-node/copyright", "./usr/share/doc/ferrolin-node/changelog.gz"},
       {"libsqlite3-0", "libpq5", "liblzo2-2", "libc6"}},
      {"ferrolin-tools",
       {"./usr/bin/ferrolin-kv", "./usr/share/doc/ferrolin-tools/copyright"},
       {"liblzo2-2", "libc6"}},
      {"tarvello",
       {"./usr/lib/tarvello/ferrolin", "./usr/lib/tarvello/Uninstall",
        "./usr/lib/tarvello/404.html", "./usr/lib/tarvello/UnInstall.log",
        "./usr/share/applications/tarvello/tarvello.desktop",
        "./usr/share/applications/tarvello/uninstall.desktop",
        "./usr/share/icons/hicolor/48x48/apps/tarvello.png",
        "./var/lib/ferrolin/registry/software/microsoft/windows/currentversion/uninstall/tarvello/"
        ".values",
        "./usr/share/doc/tarvello/copyright"},
       {"libqt6webenginewidgets6", "libqt6widgets6", "liblzo2-2", "adduser"}},
  };
  for (const auto& c : cases) {
    if (c.package == std::string("tarvello") && !FERROLIN_WITH_CLIENT) continue;
    SCOPED_TRACE(c.package);
    ASSERT_TRUE(fs::exists(Package(c.package)));
    EXPECT_EQ(Field(c.package, "Package"), std::string(c.package) + "\n");
    EXPECT_EQ(Field(c.package, "Version"), "2.32\n");
    EXPECT_EQ(Field(c.package, "Architecture"), "amd64\n");
    EXPECT_FALSE(Field(c.package, "Description").empty());
    const std::string contents = Contents(c.package);
    for (const auto& file : c.files) EXPECT_TRUE(Contains(contents, " " + file + "\n")) << file;
    EXPECT_FALSE(Contains(contents, "/usr/local/")) << contents;
    const std::string depends = Field(c.package, "Depends");
    for (const auto& dependency : c.depends) EXPECT_TRUE(Contains(depends, dependency)) << depends;
  }
  EXPECT_FALSE(Contains(Field("ferrolin-tools", "Depends"), "libsqlite3")) << "the node's only";
}

TEST_F(PackagesTest, ClientPackageRecordsTheFinalPathsForTheUninstaller) {
  if (!FERROLIN_WITH_CLIENT)
    GTEST_SKIP() << "this build has no Qt programs (FERROLIN_BUILD_GUI=OFF)";
  const fs::path tree = Extract("tarvello");
  const std::string log = ReadFile(tree / "usr/lib/tarvello/UnInstall.log");
  EXPECT_TRUE(log.starts_with("\xef\xbb\xbf/usr/lib/tarvello/ferrolin\r\n")) << log;
  EXPECT_TRUE(log.ends_with("\r\n/usr/lib/tarvello\r\n/usr/share/applications/tarvello\r\n"))
      << log;
  EXPECT_TRUE(Contains(log, "/usr/share/icons/hicolor/16x16/apps/tarvello.png\r\n")) << log;
  EXPECT_FALSE(Contains(log, FERROLIN_PACKAGES_DIR)) << "no staging path may leak into the log";
  const std::string entry =
      ReadFile(tree /
               "var/lib/ferrolin/registry/software/microsoft/windows/currentversion/uninstall/"
               "tarvello/.values");
  EXPECT_TRUE(Contains(entry, "\"UninstallString\"=\"\\\"/usr/lib/tarvello/Uninstall\\\"\""))
      << entry;
  const std::string launcher = ReadFile(tree / "usr/share/applications/tarvello/tarvello.desktop");
  EXPECT_TRUE(Contains(launcher, "\nExec=\"/usr/lib/tarvello/ferrolin\"\n")) << launcher;
  EXPECT_TRUE(Contains(launcher, "\nName[zh_CN]=")) << launcher;
  EXPECT_TRUE(Contains(launcher, "\nComment[zh_CN]=")) << launcher;
}

TEST_F(PackagesTest, LintianReportsNoError) {
  if (!HaveProgram("lintian")) GTEST_SKIP() << "lintian is not installed";
  std::vector<std::string> command = {"lintian", "--fail-on", "error"};
  for (const auto& package : Built()) command.push_back(Package(package).string());
  std::string out;
  EXPECT_EQ(RunProgram(command, &out), 0) << out;
}

TEST_F(PackagesTest, NodeServiceIsSandboxedAndPassesSystemdVerify) {
  const std::string unit =
      ReadFile(Extract("ferrolin-node") / "lib/systemd/system/ferrolin-node.service");
  for (const char* line :
       {"\nExecStart=/usr/bin/ferrolin-node --data /var/lib/ferrolin-node\n", "\nDynamicUser=yes\n",
        "\nStateDirectory=ferrolin-node\n", "\nProtectSystem=strict\n", "\nNoNewPrivileges=yes\n",
        "\nMemoryMax=2G\n", "\nTasksMax=128\n"}) {
    EXPECT_TRUE(Contains(unit, line)) << line << unit;
  }
  if (!HaveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify wants the program that ExecStart names: check the unit of an install into a prefix.
  const fs::path prefix = root_ / "prefix";
  std::string out;
  ASSERT_EQ(RunProgram({FERROLIN_CMAKE_COMMAND, "--install", FERROLIN_BINARY_DIR, "--prefix",
                        prefix.string(), "--component", "node"},
                       &out),
            0)
      << out;
  const fs::path installed = prefix / "lib/systemd/system/ferrolin-node.service";
  EXPECT_EQ(RunProgram({"systemd-analyze", "verify", installed.string()}, &out), 0) << out;
  EXPECT_EQ(out, "");
  // Exposure 2.0 or less on systemd's scale of 10 ("OK").
  EXPECT_EQ(RunProgram({"systemd-analyze", "security", "--offline=yes", "--threshold=20",
                        installed.string()},
                       &out),
            0)
      << out;
}

}  // namespace
}  // namespace ferrolin
