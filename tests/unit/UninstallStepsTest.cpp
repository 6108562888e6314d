/*
 * Runs the uninstall steps against a throwaway tree in the temp directory and a file-backed
 * registry. It checks what RunUninstallSteps removes, what it refuses and the batch file it leaves
 * to finish the job. In these tests the log's last line names a second directory, the line before
 * it the installation directory, and earlier lines single files. Entries outside those trees are
 * refused and returned in log order, while the rest of the uninstall still goes on. Context
 * supplies the paths, the registry, and a batch launcher that records the batch instead of running
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/BatchRunner.h"
#include "platform/CodePage.h"
#include "uninstall/UninstallLog.h"
#include "uninstall/UninstallSteps.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// root/
//   home/user/          the user's home
//   Program Files/Tarvello/   the installation, with the log and the program files
//   data/Tarvello/      the second directory (last line)
//   tmp/                the temporary directory with the running copy
//   outside/            what no log may touch
class UninstallStepsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test runs apart.
    root_ = fs::temp_directory_path() / ("uninstall-test-" + std::to_string(::getpid()));
    // Clears leftovers, so SetUp can also be called again for each case of a table.
    fs::remove_all(root_);
    install_ = (root_ / "Program Files/Tarvello").string();
    data_ = (root_ / "data/Tarvello").string();
    home_ = (root_ / "home/user").string();
    for (const char* file :
         {"Program Files/Tarvello/ferrolin", "Program Files/Tarvello/404.html",
          "Program Files/Tarvello/Cache/1/x", "Program Files/Tarvello/UnInstall.log",
          "data/Tarvello/settings", "home/user/notes", "outside/precious", "tmp/Uninstall"}) {
      Touch(root_ / file);
    }
    // Registry keys live in files under root_/registry; the product key gets a subkey, so deleting
    // it must remove a key that is not empty.
    registry_ = RegistryStore({root_ / "registry/user", root_ / "registry/machine"});
    registry_.OpenKey(RegistryHive::LocalMachine,
                      std::string(kUninstallKeyPrefix) + "Tarvello\\Sub", true);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }

  // The launcher records each batch path and reports success without running it; tests that need
  // the batch's effect run it themselves with RunBatchFile.
  TUninstallContext Context() {
    return {install_ + "/UnInstall.log",
            (root_ / "tmp/Uninstall").string(),
            (root_ / "tmp/").string(),
            home_,
            registry_,
            [this](const std::string& batch) {
              batches_.push_back(batch);
              return true;
            }};
  }

  // Progress positions are collected when a vector is given; the returned lines are the refused
  // entries.
  Lines Run(const Lines& lines, std::vector<int>* positions = nullptr) {
    return RunUninstallSteps(lines, "Tarvello", Context(), [positions](int p) {
      if (positions) positions->push_back(p);
    });
  }

  bool Exists(const std::string& relative) const { return fs::exists(root_ / relative); }
  bool KeyExists() const {
    return registry_.KeyExists(RegistryHive::LocalMachine,
                               std::string(kUninstallKeyPrefix) + "Tarvello");
  }
  std::string BatchText() const {
    std::ifstream file(root_ / "tmp/_deleteme.bat", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  fs::path root_;
  std::string install_, data_, home_;
  // SetUp assigns the working store before any test uses it.
  RegistryStore registry_{RegistryRoots{}};
  Lines batches_;
};

TEST_F(UninstallStepsTest, FullLogDeletesFilesBothTreesAndTheKeyThenTheBatchFinishes) {
  std::vector<int> positions;
  const Lines refused =
      Run({install_ + "/ferrolin", install_ + "/404.html", install_ + "/missing", install_, data_},
          &positions);
  EXPECT_TRUE(refused.empty());
  // One position for each file line, the missing one included, plus one more; a log with no file
  // lines reports only 0.
  EXPECT_EQ(positions, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(Exists("Program Files/Tarvello"));
  EXPECT_FALSE(Exists("data/Tarvello"));
  // Only what the log names goes, so the parent Program Files directory stays.
  EXPECT_TRUE(Exists("Program Files")) << "only what the log names";
  EXPECT_FALSE(KeyExists());
  EXPECT_TRUE(registry_.KeyExists(RegistryHive::LocalMachine, kUninstallKeyPrefix))
      << "the parent key stays";
  // Exactly one batch, written into the temp directory.
  ASSERT_EQ(batches_, Lines{(root_ / "tmp/_deleteme.bat").string()});

  // Running the batch removes the running copy and then the batch itself, while what the log never
  // named stays.
  EXPECT_TRUE(RunBatchFile(batches_[0]));
  EXPECT_FALSE(Exists("tmp/Uninstall"));
  EXPECT_FALSE(Exists("tmp/_deleteme.bat"));
  EXPECT_TRUE(Exists("outside/precious"));
  EXPECT_TRUE(Exists("home/user/notes"));
}

TEST_F(UninstallStepsTest, Utf16LogWithChineseNamesDeletesThoseFiles) {
  Touch(root_ / "Program Files/Tarvello/帮助 文档.html");
  Touch(root_ / "Program Files/Tarvello/图片/横幅.png");
  // The log is written as little-endian UTF-16 with its mark, and must decode to four lines before
  // the steps run.
  const std::u16string text =
      Utf8ToWide(install_ + "/帮助 文档.html\r\n" + install_ + "/图片/横幅.png\r\n" + install_ +
                 "/图片\r\n" + data_ + "\r\n");
  {
    std::ofstream log(install_ + "/UnInstall.log", std::ios::binary | std::ios::trunc);
    log << "\xff\xfe";
    for (char16_t unit : text)
      log << static_cast<char>(unit & 0xff) << static_cast<char>(unit >> 8);
  }
  Lines lines;
  std::string error;
  ASSERT_TRUE(LoadLogLines(install_ + "/UnInstall.log", lines, error)) << error;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(Run(lines).empty());
  EXPECT_FALSE(Exists("Program Files/Tarvello/帮助 文档.html"));
  EXPECT_FALSE(Exists("Program Files/Tarvello/图片"));
  EXPECT_FALSE(Exists("data/Tarvello"));
  // A file the log does not name survives, although its directory is in the log.
  EXPECT_TRUE(Exists("Program Files/Tarvello/ferrolin")) << "not in this log";
}

TEST_F(UninstallStepsTest, TwoLineLogDeletesTwoTreesAndNoFile) {
  std::vector<int> positions;
  EXPECT_TRUE(Run({install_, data_}, &positions).empty());
  // With no file lines, only position 0 is reported.
  EXPECT_EQ(positions, std::vector<int>{0});
  EXPECT_FALSE(Exists("Program Files/Tarvello"));
  EXPECT_FALSE(Exists("data/Tarvello"));
  EXPECT_FALSE(KeyExists());
}

TEST_F(UninstallStepsTest, EmptyLastLineDeletesOnlyTheInstallationTree) {
  // An empty last line names no second directory, so the data tree stays.
  EXPECT_TRUE(Run({install_ + "/ferrolin", install_, ""}).empty());
  EXPECT_FALSE(Exists("Program Files/Tarvello"));
  EXPECT_TRUE(Exists("data/Tarvello/settings"));
}

TEST_F(UninstallStepsTest, BatchTextByteForByteInTheAnsiCodePage) {
  // The batch retries until the running copy is deleted and the installation directory removed,
  // then deletes itself through %0; lines end in CRLF.
  Run({install_, data_});
  const std::string program = (root_ / "tmp/Uninstall").string();
  EXPECT_EQ(BatchText(),
            ":try\r\n"
            "del \"" +
                program +
                "\"\r\n"
                "if exist \"" +
                program +
                "\" goto try\r\n"
                "rd \"" +
                install_ +
                "\"\r\n"
                "if exist \"" +
                install_ +
                "\" goto try\r\n"
                "del %0\r\n");

  // Path text goes through the ANSI code page, so the non-ASCII name appears as that code page's
  // bytes rather than UTF-8.
  WriteSelfDeleteBatch("/opt/卸载 中文", "/tmp/Uninstall", (root_ / "tmp/").string(), nullptr);
  EXPECT_EQ(BatchText(),
            ":try\r\ndel \"/tmp/Uninstall\"\r\nif exist \"/tmp/Uninstall\" goto try\r\n"
            "rd \"/opt/\xd0\xb6\xd4\xd8 \xd6\xd0\xce\xc4\"\r\n"
            "if exist \"/opt/\xd0\xb6\xd4\xd8 \xd6\xd0\xce\xc4\" goto try\r\ndel %0\r\n");
}

TEST_F(UninstallStepsTest, HostileEntriesAreRefusedAndLeftInPlace) {
  const std::string outside = (root_ / "outside/precious").string();
  const struct {
    const char* what;
    Lines log;
    Lines refused;
  } cases[] = {
      {"file outside", {outside, install_, data_}, {outside}},
      {"dot-dot out of the installation",
       {install_ + "/../../outside/precious", install_, ""},
       {install_ + "/../../outside/precious"}},
      {"through a link in the installation",
       {install_ + "/link/precious", install_, ""},
       {install_ + "/link/precious"}},
      {"home as last line lets no file through",
       {home_ + "/notes", install_, home_},
       {home_ + "/notes", home_}},
      {"filesystem root", {install_, "/"}, {"/"}},
      {"ancestor of home", {install_, (root_ / "home").string()}, {(root_ / "home").string()}},
      {"ancestor of the installation",
       {(root_ / "Program Files").string(), data_},
       {(root_ / "Program Files").string()}},
      {"relative path", {"outside/precious", install_, ""}, {}},
  };
  for (const auto& c : cases) {
    // SetUp restores the tree and registry key for each case; the link inside the installation
    // points at outside, so following it would reach the precious file.
    SetUp();
    fs::create_symlink(root_ / "outside", root_ / "Program Files/Tarvello/link");
    // A relative path is neither acted on nor reported, so that case expects nothing refused.
    EXPECT_EQ(Run(c.log), c.refused) << c.what;
    EXPECT_TRUE(Exists("outside/precious")) << c.what;
    EXPECT_TRUE(Exists("home/user/notes")) << c.what;
    EXPECT_FALSE(KeyExists()) << c.what << ": the rest of the uninstall goes on";
  }
}

TEST_F(UninstallStepsTest, OnlyTheProductsOwnThemeIconsMayLieOutside) {
  const std::string icons = (root_ / "share/icons/").string();
  const std::string own = icons + "hicolor/48x48/apps/tarvello.png";
  const std::string scalable = icons + "hicolor/scalable/apps/tarvello.svg";
  const Lines others = {
      icons + "hicolor/48x48/apps/other.png", icons + "hicolor/48x48/mimetypes/tarvello.png",
      icons + "Adwaita/48x48/apps/tarvello.png", icons + "hicolor/48x48/apps/tarvello.desktop"};
  for (const auto& file : others) Touch(file);
  Touch(own);
  Touch(scalable);
  Lines log = others;
  log.insert(log.end(), {own, scalable, install_, data_});
  // Refused entries come back in log order.
  EXPECT_EQ(Run(log), others);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(scalable));
  for (const auto& file : others) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(UninstallStepsTest, RefusedInstallationLineStaysOutOfTheBatch) {
  // With home on the installation line that line is refused, so the batch holds no rd command for
  // it.
  Run({home_, data_});
  EXPECT_EQ(BatchText().find("rd "), std::string::npos) << BatchText();
  EXPECT_TRUE(Exists("home/user/notes"));
}

TEST_F(UninstallStepsTest, DeleteDirectoryTreeRemovesLinksButNotTheirTargets) {
  fs::create_directory_symlink(root_ / "outside", root_ / "data/Tarvello/linked dir");
  fs::create_symlink(root_ / "outside/precious", root_ / "data/Tarvello/linked file");
  Touch(root_ / "data/Tarvello/a/b/c/deep");
  // Links inside the tree are removed as links and not followed, so the targets survive.
  DeleteDirectoryTree(root_ / "data/Tarvello");
  EXPECT_FALSE(Exists("data/Tarvello"));
  EXPECT_TRUE(Exists("outside/precious"));
}

TEST_F(UninstallStepsTest, UninstallKeyIsKeptForAnEmptyTitle) {
  // An empty title deletes nothing.
  DeleteUninstallKey(registry_, "", install_);
  EXPECT_TRUE(KeyExists());
  DeleteUninstallKey(registry_, "Tarvello", install_);
  EXPECT_FALSE(KeyExists());
}

// A user's own copy of the program folder removes itself, not the machine's installation entry.
TEST_F(UninstallStepsTest, UninstallKeyIsRemovedOnlyForTheInstallationItNames) {
  const struct {
    std::string location;  // "InstallLocation"; none when empty
    bool removed;
  } cases[] = {{"", true},
               {install_ + "/", true},
               {install_, true},
               {(root_ / "usr/lib/tarvello/").string(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // The key is opened with creation for each case, since an earlier case may have deleted it.
    auto key = registry_.OpenKey(RegistryHive::LocalMachine,
                                 std::string(kUninstallKeyPrefix) + "Tarvello", true);
    ASSERT_TRUE(key);
    if (!c.location.empty()) {
      // An InstallLocation that matches the installation, with or without a trailing slash, lets
      // the key go; one naming another directory keeps it.
      ASSERT_TRUE(key->WriteString("InstallLocation", c.location));
    }
    Run({install_ + "/ferrolin", install_, ""});
    EXPECT_EQ(KeyExists(), !c.removed);
  }
}

}  // namespace
}  // namespace ferrolin
