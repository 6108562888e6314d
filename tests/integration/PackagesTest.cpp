// The Debian packages of one build: what each holds, its control fields and dependencies, what
// lintian says, the menu and uninstall entries inside the client's package, the three installed
// with dpkg into a scratch root, and the node's service unit as systemd reads it.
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

// Runs a program found on the search path; its exit code, stdout and stderr in `out`.
int RunProgram(std::vector<std::string> argv, std::string* out) {
  // Putting /usr/bin/env first lets callers name tools by bare name, such as "dpkg-deb", and env
  // resolves them on the search path.
  argv.insert(argv.begin(), "/usr/bin/env");
  return testing::RunProgram(argv, out);
}

// "command -v" exits 0 only when the shell can resolve the name, so a test can skip cleanly
// instead of failing when a tool is not installed.
bool HaveProgram(const std::string& name) {
  std::string out;
  return RunProgram({"sh", "-c", "command -v " + name}, &out) == 0;
}

// Reads in binary so CRLF line ends and other bytes arrive unchanged; a file that cannot be opened
// gives an empty string, because the stream yields no characters.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The suite shares one scratch folder; SetUp skips or fails each test before its body when the
// tools or the built packages are absent.
class PackagesTest : public ::testing::Test {
 protected:
  // cpack runs once for all tests, as the PackagesBuild fixture before them; each test extracts
  // into a folder of its own.
  static void SetUpTestSuite() {
    // The process id keeps concurrent runs apart, and remove_all first clears whatever an earlier
    // process with the same id left there.
    root_ = fs::temp_directory_path() / ("packages-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // Deletes every extracted tree, the dpkg scratch root and the install prefix along with the
  // folder.
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    // Without these tools the packages could not have been built, so the tests skip rather than
    // fail.
    if (!HaveProgram("dpkg-deb") || !HaveProgram("dpkg-shlibdeps"))
      GTEST_SKIP() << "dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed to build packages";
    // Every package this build should have made must exist before any test body runs; a missing
    // one fails here with a hint at the PackagesBuild test.
    for (const auto& package : Built()) {
      ASSERT_TRUE(fs::exists(Package(package))) << "the PackagesBuild test made no " << package;
    }
  }

  static fs::path Package(const std::string& name) {
    // Debian's name_version_arch.deb form with version and architecture fixed, e.g.
    // "ferrolin-node" maps to ferrolin-node_2.32_amd64.deb; the Version and Architecture checks
    // below expect the same values.
    return fs::path(FERROLIN_PACKAGES_DIR) / (name + "_2.32_amd64.deb");
  }
  static std::string Field(const std::string& package, const std::string& field) {
    std::string out;
    // dpkg-deb prints the field's value followed by a newline, which is why exact comparisons
    // below end in "\n".
    RunProgram({"dpkg-deb", "--field", Package(package).string(), field}, &out);
    return out;
  }
  static std::string Contents(const std::string& package) {
    std::string out;
    // The listing is tar's verbose form, one entry per line ending in its path, such as
    // "./usr/bin/tarvello".
    RunProgram({"dpkg-deb", "--contents", Package(package).string()}, &out);
    return out;
  }
  static fs::path Extract(const std::string& package) {
    // Each package gets a folder of its own, so trees from different packages never mix.
    const fs::path into = root_ / "extracted" / package;
    fs::create_directories(into);
    std::string out;
    // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
    // the path is returned either way and reads from it then give empty text.
    EXPECT_EQ(RunProgram({"dpkg-deb", "--extract", Package(package).string(), into.string()}, &out),
              0)
        << out;
    return into;
  }
  static std::vector<std::string> Built() {
    std::vector<std::string> packages = {"ferrolin-node", "ferrolin-tools"};
    // The client package exists only in builds with the Qt programs, as FERROLIN_WITH_CLIENT says.
    if (FERROLIN_WITH_CLIENT) packages.push_back("tarvello");
    return packages;
  }

  // Inline so it needs no definition outside the class; SetUpTestSuite sets it before any test
  // runs.
  static inline fs::path root_;
};

// Each row names a package, paths it must contain and libraries its Depends field must mention.
TEST_F(PackagesTest, EachPackageHoldsItsFilesAndDeclaresWhatTheyLinkAgainst) {
  const struct {
    const char* package;
    std::vector<std::string> files;
    std::vector<std::string> depends;
  } cases[] = {
      {"ferrolin-node",
       {"./usr/bin/ferrolin-node", "./lib/systemd/system/ferrolin-node.service",
        "./usr/share/doc/ferrolin-node/copyright", "./usr/share/doc/ferrolin-node/changelog.gz",
        "./usr/share/man/man1/ferrolin-node.1.gz"},
       {"libsqlite3-0", "libpq5", "liblzo2-2", "libc6"}},
      {"ferrolin-tools",
       {"./usr/bin/ferrolin-kv", "./usr/share/doc/ferrolin-tools/copyright",
        "./usr/share/man/man1/ferrolin-kv.1.gz"},
       {"liblzo2-2", "libc6"}},
      {"tarvello",
       {"./usr/bin/tarvello", "./usr/share/man/man1/tarvello.1.gz", "./usr/lib/tarvello/ferrolin",
        "./usr/lib/tarvello/Uninstall", "./usr/lib/tarvello/404.html",
        "./usr/share/applications/tarvello/tarvello.desktop",
        "./usr/share/applications/tarvello/uninstall.desktop",
        "./usr/share/icons/hicolor/48x48/apps/tarvello.png",
        "./var/lib/ferrolin/registry/software/microsoft/windows/currentversion/uninstall/tarvello/"
        ".values",
        "./usr/share/doc/tarvello/copyright"},
       {"libqt6webenginewidgets6", "libqt6widgets6", "liblzo2-2"}},
  };
  for (const auto& c : cases) {
    // The std::string conversion makes this compare text; comparing two const char* would compare
    // pointers.
    if (c.package == std::string("tarvello") && !FERROLIN_WITH_CLIENT) continue;
    SCOPED_TRACE(c.package);
    ASSERT_TRUE(fs::exists(Package(c.package)));
    EXPECT_EQ(Field(c.package, "Package"), std::string(c.package) + "\n");
    EXPECT_EQ(Field(c.package, "Version"), "2.32\n");
    EXPECT_EQ(Field(c.package, "Architecture"), "amd64\n");
    EXPECT_FALSE(Field(c.package, "Description").empty());
    const std::string contents = Contents(c.package);
    // The leading space and trailing newline make a path match only as a whole entry at a line's
    // end, not as the prefix of a longer path.
    for (const auto& file : c.files) EXPECT_TRUE(Contains(contents, " " + file + "\n")) << file;
    // Debian packages leave /usr/local to the administrator, so no entry may sit under it.
    EXPECT_FALSE(Contains(contents, "/usr/local/")) << contents;
    // Per the message, this log belongs to each user and is written by the launcher, so the
    // package must not ship one.
    EXPECT_FALSE(Contains(contents, "UnInstall.log")) << "each user's log is the launcher's";
    const std::string depends = Field(c.package, "Depends");
    // A substring test, so "libc6" also passes when Depends says "libc6 (>= 2.34)" with a version
    // constraint.
    for (const auto& dependency : c.depends) EXPECT_TRUE(Contains(depends, dependency)) << depends;
  }
  EXPECT_FALSE(Contains(Field("ferrolin-tools", "Depends"), "libsqlite3")) << "the node's only";
  if (FERROLIN_WITH_CLIENT) {
    // Per the message, the client package creates no group and so must not depend on adduser.
    EXPECT_FALSE(Contains(Field("tarvello", "Depends"), "adduser")) << "no group to make";
  }
}

TEST_F(PackagesTest, ClientPackageStartsTheLauncherFromTheMenu) {
  if (!FERROLIN_WITH_CLIENT)
    GTEST_SKIP() << "this build has no Qt programs (FERROLIN_BUILD_GUI=OFF)";
  const fs::path tree = Extract("tarvello");
  const std::string launcher = ReadFile(tree / "usr/share/applications/tarvello/tarvello.desktop");
  // The Exec line must be exactly the quoted program path, and no Path= key may fix the launcher's
  // working directory.
  EXPECT_TRUE(Contains(launcher, "\nExec=\"/usr/bin/tarvello\"\n")) << launcher;
  EXPECT_FALSE(Contains(launcher, "\nPath=")) << launcher;
  // Both the name and the comment must have zh_CN translations in the menu entry.
  EXPECT_TRUE(Contains(launcher, "\nName[zh_CN]=")) << launcher;
  EXPECT_TRUE(Contains(launcher, "\nComment[zh_CN]=")) << launcher;
  const std::string uninstall =
      ReadFile(tree / "usr/share/applications/tarvello/uninstall.desktop");
  // The uninstall menu entry starts the same program with --uninstall.
  EXPECT_TRUE(Contains(uninstall, "\nExec=\"/usr/bin/tarvello\" --uninstall\n")) << uninstall;
  const std::string entry =
      ReadFile(tree /
               "var/lib/ferrolin/registry/software/microsoft/windows/currentversion/uninstall/"
               "tarvello/.values");
  // The escaped literal is the line "UninstallString"="\"/usr/bin/tarvello\" --uninstall": the
  // quoted command with its inner quotes backslash-escaped, as the .values file stores it.
  EXPECT_TRUE(Contains(entry, "\"UninstallString\"=\"\\\"/usr/bin/tarvello\\\" --uninstall\""))
      << entry;
  // FERROLIN_PACKAGES_DIR is where the build staged the packages, so any occurrence means a build
  // path got into installed data.
  EXPECT_FALSE(Contains(entry, FERROLIN_PACKAGES_DIR)) << "no staging path may leak";
}

TEST_F(PackagesTest, LintianReportsNoErrorOrWarning) {
  if (!HaveProgram("lintian")) GTEST_SKIP() << "lintian is not installed";
  // --fail-on error,warning makes lintian exit non-zero when it emits either kind of tag.
  std::vector<std::string> command = {"lintian", "--fail-on", "error,warning"};
  for (const auto& package : Built()) command.push_back(Package(package).string());
  std::string out;
  EXPECT_EQ(RunProgram(command, &out), 0) << out;
  // Also scans for tags at a line start; starts_with covers the first line, which "\nE: " cannot
  // match because no newline precedes it.
  EXPECT_FALSE(Contains(out, "\nE: ") || Contains(out, "\nW: ") || out.starts_with("E: ") ||
               out.starts_with("W: "))
      << out;
}

// dpkg into a scratch root (its maintainer scripts told where by DPKG_ROOT), as apt would install,
// remove and purge the three on a machine.
TEST_F(PackagesTest, InstalledIntoAScratchRootNothingIsWritableButByRoot) {
  // Root is needed because dpkg sets owners as it unpacks, and the walk below demands uid 0 on
  // every file.
  if (!HaveProgram("dpkg") || ::geteuid() != 0) GTEST_SKIP() << "needs dpkg, as root";
  const fs::path scratch = root_ / "scratch";
  // The smallest dpkg database dpkg accepts in an empty root: the updates and info folders plus
  // empty status and available files.
  for (const char* dir : {"var/lib/dpkg/updates", "var/lib/dpkg/info"})
    fs::create_directories(scratch / dir);
  for (const char* file : {"var/lib/dpkg/status", "var/lib/dpkg/available"})
    std::ofstream(scratch / file).flush();
  const auto dpkg = [&](std::vector<std::string> arguments, std::string* out) {
    // Chrootless scripts run on the host and find the root through DPKG_ROOT; --force-depends
    // because the scratch root holds none of the libraries the packages depend on; the log goes to
    // /dev/null so the host's dpkg log stays untouched.
    std::vector<std::string> argv = {"dpkg", "--root=" + scratch.string(),
                                     "--force-script-chrootless", "--force-depends",
                                     "--log=/dev/null"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, out);
  };
  // The program folder as earlier packages left it: the group's to write, with what clients wrote.
  const fs::path program = scratch / "usr/lib/tarvello";
  if (FERROLIN_WITH_CLIENT) {
    fs::create_directories(program / "Cache/202612131200");
    std::ofstream(program / "confing.ini") << "[server]\naddress=10.0.0.5\n";
    std::ofstream(program / "deltemp.bat") << "@echo off\r\n";
    // 02775 is a setgid, group-writable folder and 0664 a group-writable file: modes the install
    // must replace, since the walk below lists any group or other write bit.
    fs::permissions(program, fs::perms(02775));
    fs::permissions(program / "confing.ini", fs::perms(0664));
  }
  std::vector<std::string> install = {"--install"};
  for (const auto& package : Built()) install.push_back(Package(package).string());
  std::string out;
  // All built packages go in one dpkg call, as apt would install them together.
  ASSERT_EQ(dpkg(install, &out), 0) << out;

  std::string writable;
  for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
    // Symlinks are skipped because their own modes on Linux always show 0777; dpkg's database
    // under var/lib/dpkg is not the packages' files.
    if (entry.is_symlink() || entry.path().string().find("/var/lib/dpkg") != std::string::npos)
      continue;
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    // 022 picks the group and other write bits, e.g. mode 0664 gives 020 and is listed, as is any
    // entry whose owner is not uid 0.
    if ((info.st_mode & 022) != 0 || info.st_uid != 0) writable += entry.path().string() + "\n";
  }
  EXPECT_EQ(writable, "") << "writable by others than root";
  if (FERROLIN_WITH_CLIENT) {
    EXPECT_TRUE(fs::exists(scratch / "usr/bin/tarvello"));
    // The old program folder's confing.ini must reach /etc/tarvello unchanged, byte for byte.
    EXPECT_EQ(ReadFile(scratch / "etc/tarvello/confing.ini"), "[server]\naddress=10.0.0.5\n")
        << "the clients' shared settings become every new user's";
    // The cache folder and the batch file the clients wrote into the program folder must be gone
    // after the install.
    EXPECT_FALSE(fs::exists(program / "Cache"));
    EXPECT_FALSE(fs::exists(program / "deltemp.bat"));
    // The scratch root has no machine id: the package made the machine's computer code, once.
    const std::string code = ReadFile(scratch / "var/lib/tarvello/computer-code");
    // The code must have exactly 33 bytes.
    EXPECT_EQ(code.size(), 33u) << code;
    // Installing the client again must keep the code: the read after it must match the first one
    // byte for byte.
    ASSERT_EQ(dpkg({"--install", Package("tarvello").string()}, &out), 0) << out;
    EXPECT_EQ(ReadFile(scratch / "var/lib/tarvello/computer-code"), code);

    // remove leaves a user's folder; purge also the computer code, and says where users' are.
    const fs::path users = scratch / "home/someone/.local/share/tarvello";
    // A user's data folder under a home in the scratch root, which neither remove nor purge may
    // touch.
    fs::create_directories(users);
    std::ofstream(users / "confing.ini") << "[info]\n";
    ASSERT_EQ(dpkg({"--remove", "tarvello"}, &out), 0) << out;
    EXPECT_FALSE(fs::exists(scratch / "usr/bin/tarvello"));
    EXPECT_FALSE(fs::exists(scratch / "usr/lib/tarvello"));
    EXPECT_TRUE(fs::exists(users / "confing.ini"));
    ASSERT_EQ(dpkg({"--purge", "tarvello"}, &out), 0) << out;
    // Purge's output must name the --uninstall option, which each user runs for their own folder.
    EXPECT_TRUE(Contains(out, "--uninstall")) << out;
    EXPECT_FALSE(fs::exists(scratch / "var/lib/tarvello"));
    EXPECT_TRUE(fs::exists(users / "confing.ini"));
  }
}

TEST_F(PackagesTest, NodeServiceIsSandboxedAndPassesSystemdVerify) {
  const std::string unit =
      ReadFile(Extract("ferrolin-node") / "lib/systemd/system/ferrolin-node.service");
  // Each directive is sought with newlines on both sides, so it must be a whole line;
  // "MemoryMax=2GB" would not pass for "\nMemoryMax=2G\n".
  for (const char* line :
       {"\nExecStart=/usr/bin/ferrolin-node --data /var/lib/ferrolin-node\n", "\nDynamicUser=yes\n",
        "\nStateDirectory=ferrolin-node\n", "\nProtectSystem=strict\n", "\nNoNewPrivileges=yes\n",
        "\nMemoryMax=2G\n", "\nTasksMax=128\n"}) {
    EXPECT_TRUE(Contains(unit, line)) << line << unit;
  }
  // The skip comes after the text checks, so those still run on machines without systemd-analyze.
  if (!HaveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify wants the program that ExecStart names: check the unit of an install into a prefix.
  const fs::path prefix = root_ / "prefix";
  std::string out;
  // Installs only the node component under the suite's prefix folder, and the unit is verified
  // from there.
  ASSERT_EQ(RunProgram({FERROLIN_CMAKE_COMMAND, "--install", FERROLIN_BINARY_DIR, "--prefix",
                        prefix.string(), "--component", "node"},
                       &out),
            0)
      << out;
  const fs::path installed = prefix / "lib/systemd/system/ferrolin-node.service";
  EXPECT_EQ(RunProgram({"systemd-analyze", "verify", installed.string()}, &out), 0) << out;
  // verify must print nothing at all, warnings included, besides exiting 0.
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
