/*
 * Checks the client's cache cleanup in three parts: the batch files it writes into the application
 * folder, its removal of cache subfolders, which spares the folder given as in use, and its sweep,
 * which moves files aside and lists them for deletion at the next start. Each test works in its
 * own temporary tree under a pid-named root, which TearDown removes. The environment is set so
 * that state written through XDG_STATE_HOME lands in that tree and code page 936 applies. Each
 * test builds a TCacheCleanup from the app folder and an optional in-use folder, and Pending reads
 * back the list that the sweep writes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/Cleanup.h"
#include "platform/PendingDelete.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so a deep cache path is made in one call. The single byte
// keeps the file from being empty.
void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class CleanupTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps runs of separate test processes apart. The blank in "Program Files" is what
    // the first test's quoting depends on.
    root_ = fs::temp_directory_path() / ("cleanup-test-" + std::to_string(::getpid()));
    appDir_ = root_ / "Program Files" / "Tarvello";
    fs::create_directories(appDir_);
    // Redirects XDG_STATE_HOME into root_, so state written through it is removed along with the
    // tree in TearDown.
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    // Forces code page 936, so the batch text is encoded as the code-page test expects.
    setenv("FERROLIN_ANSI_CODEPAGE", "936", 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A trailing slash is appended to the app folder. An empty inUse spares no folder, as the first
  // half of the delete-folder test shows.
  TCacheCleanup Cleanup(const std::string& inUse = "") const {
    return TCacheCleanup(appDir_.string() + "/", inUse);
  }
  // Returns one entry per line of the pending-delete list. A missing list gives no entries, which
  // the empty checks rely on.
  std::vector<std::string> Pending() const {
    std::vector<std::string> lines;
    std::ifstream in(PendingDeleteListPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path root_;
  fs::path appDir_;
};

TEST_F(CleanupTest, BatchFilesByteForByteWithBlankInDirectory) {
  const auto cleanup = Cleanup();
  // Mode "A" writes deltemp.bat and an empty mode writes delCachetemp.bat. Both start with "@echo
  // off" and end each line with CRLF.
  ASSERT_TRUE(cleanup.WriteCleanupBatch(cleanup.DelTempCommand(), "A"));
  ASSERT_TRUE(cleanup.WriteCleanupBatch(cleanup.DelCacheCommand(), ""));
  EXPECT_EQ(ReadAll(appDir_ / "deltemp.bat"), "@echo off\r\ndel /f /q /*.tmp\r\n");
  // The cache path is quoted because the folder name contains a blank.
  EXPECT_EQ(ReadAll(appDir_ / "delCachetemp.bat"),
            "@echo off\r\ndel /f /q \"" + appDir_.string() + "/Cache/*.*\"\r\n");
  // A rewrite replaces the file rather than adding to it; any mode but "A" means the cache batch.
  ASSERT_TRUE(cleanup.WriteCleanupBatch("del /f /q x", "B"));
  EXPECT_EQ(ReadAll(appDir_ / "delCachetemp.bat"), "@echo off\r\ndel /f /q x\r\n");
}

TEST_F(CleanupTest, BatchTextIsInTheSystemCodePage) {
  // Reassigning appDir_ after SetUp moves the folder to a non-ASCII name. It still lies under
  // root_, so TearDown removes it.
  appDir_ = root_ / "货代";
  fs::create_directories(appDir_);
  const auto cleanup = Cleanup();
  ASSERT_TRUE(cleanup.WriteCleanupBatch(cleanup.DelCacheCommand(), ""));
  // "货代" in GBK.
  EXPECT_NE(ReadAll(appDir_ / "delCachetemp.bat").find("\xBB\xF5\xB4\xFA/Cache/*.*\""),
            std::string::npos);
}

TEST_F(CleanupTest, DeleteFolderRemovesAllButTheRunningBrowsersFolder) {
  const fs::path cache = appDir_ / "Cache";
  Touch(cache / "202612120900" / "Cache" / "data_1");
  Touch(cache / "202612121000" / "Cookies");
  // With no in-use folder the whole Cache tree goes and the call reports true. A second call on
  // the now missing folder reports false.
  EXPECT_TRUE(Cleanup().DeleteFolderSilently(cache.string() + "/"));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(Cleanup().DeleteFolderSilently(cache.string() + "/")) << "nothing to delete";

  Touch(cache / "202612120900" / "old");
  Touch(cache / "202612121000" / "Cache" / "live");
  // The spared folder is given with a trailing slash, the same way the cache path is passed.
  const auto cleanup = Cleanup((cache / "202612121000").string() + "/");
  // Sparing a folder leaves Cache itself standing, so the call reports false even though the other
  // subfolder was removed.
  EXPECT_FALSE(cleanup.DeleteFolderSilently(cache.string() + "/"));
  EXPECT_FALSE(fs::exists(cache / "202612120900"));
  EXPECT_TRUE(fs::exists(cache / "202612121000" / "Cache" / "live"));
}

TEST_F(CleanupTest, SweepSkipsRecyclerCookiesAndTheLiveFolder) {
  const fs::path cache = appDir_ / "Cache";
  const fs::path moved = cache / "1" / "data_0";
  // These must all survive the sweep: Cookies files in any spelling, RECYCLER folders in either
  // case, and everything below the live folder.
  const fs::path kept[] = {cache / "1" / "Cookies",        cache / "1" / "Cookies-journal",
                           cache / "1" / "my cookies.txt", cache / "RECYCLER" / "a",
                           cache / "1" / "recycler" / "b", cache / "live" / "data_1"};
  Touch(moved);
  for (const auto& path : kept) Touch(path);

  Cleanup((cache / "live").string() + "/").SweepCacheFolder();

  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(moved));
  const auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  // The moved file keeps its folder and gets a name starting with "l@". It still exists until the
  // list is processed.
  EXPECT_EQ(fs::path(pending[0]).parent_path(), moved.parent_path());
  EXPECT_TRUE(fs::path(pending[0]).filename().string().starts_with("l@"));
  EXPECT_TRUE(fs::exists(pending[0]));

  ProcessPendingDeletes();  // the next start
  EXPECT_FALSE(fs::exists(pending[0]));
  EXPECT_TRUE(Pending().empty());
}

TEST_F(CleanupTest, DeleteOnRebootFailsForAMissingFile) {
  EXPECT_FALSE(DeleteOnReboot((appDir_ / "none").string()));
  EXPECT_TRUE(Pending().empty());
  // Any entry left in the app folder fails the test, so a failed request must leave no file
  // behind.
  for (const auto& entry : fs::directory_iterator(appDir_)) ADD_FAILURE() << entry.path();
}

}  // namespace
}  // namespace ferrolin
