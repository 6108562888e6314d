/*
 * Checks the node's file area, which serves files below a root folder by name. Names are refused
 * when they are empty, absolute, drive-qualified, contain NUL, or climb out with "..". Only
 * regular files reached without any symbolic link are served; links, FIFOs and folders count as
 * not found. Sizes and blocks are read by name, and each read resolves the name afresh. A file
 * that is replaced by rename, grown in place, or swapped for a link is therefore judged by what
 * the name leads to now. Every failure gives a TFileArea code and a non-empty text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "node/files/FileArea.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

class FileAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a folder named after it, cleared first in case an earlier run left it behind.
    // secret.txt lies outside the served root, as the target for the escape cases.
    base_ = fs::temp_directory_path() /
            ("filearea-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "files" / "upgradefiles");
    Write(base_ / "files" / "upgradefiles" / "qntupgrade.ini", "[ver]\nvernumber=2.33\n");
    Write(base_ / "secret.txt", "outside");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path base_;
};

TEST_F(FileAreaTest, NamesOpenRegularFilesBelowTheRootOnly) {
  TFileArea area(base_ / "files");
  // The three links cover one file link pointing outside the root, one pointing inside, and a
  // directory link leading back to the base.
  fs::create_symlink(base_ / "secret.txt", base_ / "files" / "link.txt");
  fs::create_symlink(base_ / "files" / "upgradefiles" / "qntupgrade.ini",
                     base_ / "files" / "inner-link.ini");
  fs::create_directory_symlink(base_, base_ / "files" / "up");
  ASSERT_EQ(mkfifo((base_ / "files" / "pipe").c_str(), 0600), 0);
  const struct {
    std::string name;
    std::string code;  // empty: served
  } cases[] = {
      {"upgradefiles\\qntupgrade.ini", ""},
      {"upgradefiles/qntupgrade.ini", ""},
      {"upgradefiles\\.\\qntupgrade.ini", ""},
      {"", TFileArea::kNameRefused},
      {"..\\secret.txt", TFileArea::kNameRefused},
      {"upgradefiles\\..\\..\\secret.txt", TFileArea::kNameRefused},
      {"a/../../secret.txt", TFileArea::kNameRefused},
      {"\\etc\\passwd", TFileArea::kNameRefused},
      {"/etc/passwd", TFileArea::kNameRefused},
      {"C:\\Windows\\win.ini", TFileArea::kNameRefused},
      {"c:secret.txt", TFileArea::kNameRefused},
      {".", TFileArea::kNameRefused},
      {std::string("a\0b", 3), TFileArea::kNameRefused},
      // Links are not followed, not even to a file inside; a FIFO never blocks the reader.
      {"link.txt", TFileArea::kFileNotFound},
      {"inner-link.ini", TFileArea::kFileNotFound},
      {"up\\secret.txt", TFileArea::kFileNotFound},
      {"pipe", TFileArea::kFileNotFound},
      {"upgradefiles", TFileArea::kFileNotFound},
  };
  for (const auto& c : cases) {
    std::string code, text;
    const int fd = area.OpenFile(c.name, code, text);
    // A descriptor is returned only for served names. On success code stays empty, which is what
    // an empty code in the table stands for.
    EXPECT_EQ(fd >= 0, c.code.empty()) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    if (fd >= 0) close(fd);
  }
}

TEST_F(FileAreaTest, SizeAndBlocksOfAServedFile) {
  std::string content(20000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  Write(base_ / "files" / "big.bin", content);
  Write(base_ / "files" / "empty.bin", "");
  TFileArea area(base_ / "files");
  std::int64_t size = -1;
  std::string code, text, bytes;
  ASSERT_TRUE(area.FileSize("big.bin", size, code, text));
  EXPECT_EQ(size, 20000);
  ASSERT_TRUE(area.FileSize("empty.bin", size, code, text));
  EXPECT_EQ(size, 0);
  // 16384 plus 8192 runs past the 20000-byte end, so only 3616 bytes come back, and the read still
  // succeeds.
  ASSERT_TRUE(area.ReadBlock("big.bin", 16384, 8192, bytes, code, text));
  EXPECT_EQ(bytes, content.substr(16384));  // the last block is short
  ASSERT_TRUE(area.ReadBlock("big.bin", 0, 8192, bytes, code, text));
  EXPECT_EQ(bytes, content.substr(0, 8192));
}

// Blocks come from a file held open between reads; what the name leads to now decides.
TEST_F(FileAreaTest, BlocksFollowTheNameNotTheFileHeldOpen) {
  const fs::path files = base_ / "files";
  TFileArea area(files);
  std::string code, text, bytes;
  Write(files / "a.bin", "first");
  ASSERT_TRUE(area.ReadBlock("a.bin", 0, 100, bytes, code, text));
  EXPECT_EQ(bytes, "first");

  Write(files / "next.bin", "second!");
  fs::rename(files / "next.bin", files / "a.bin");  // how a new version is put in place
  // The read returns the new file now under the old name, not the one read the first time.
  ASSERT_TRUE(area.ReadBlock("a.bin", 0, 100, bytes, code, text));
  EXPECT_EQ(bytes, "second!");

  Write(files / "a.bin", "third, longer");  // rewritten in place: the same file, grown
  // Offset 7 lands on "longer", past the old 7-byte length of "second!", so the grown size is
  // seen.
  ASSERT_TRUE(area.ReadBlock("a.bin", 7, 100, bytes, code, text));
  EXPECT_EQ(bytes, "longer");

  fs::rename(files / "a.bin", files / "moved.bin");
  fs::create_symlink(files / "moved.bin", files / "a.bin");
  // Once the name is a link the read fails as not found, even though the link leads to a file
  // inside the root.
  EXPECT_FALSE(area.ReadBlock("a.bin", 0, 100, bytes, code, text));
  EXPECT_EQ(code, TFileArea::kFileNotFound);

  fs::remove(files / "a.bin");
  EXPECT_FALSE(area.ReadBlock("a.bin", 0, 100, bytes, code, text));
  EXPECT_EQ(code, TFileArea::kFileNotFound);

  fs::create_directories(files / "dir");
  Write(files / "dir" / "b.bin", "inside");
  ASSERT_TRUE(area.ReadBlock("dir\\b.bin", 0, 100, bytes, code, text));
  fs::rename(files / "dir", files / "old-dir");
  fs::create_directory_symlink(base_, files / "dir");  // a link to outside on the way
  Write(base_ / "b.bin", "outside");
  // A folder on the path swapped for a link to the base fails the read, even though the path would
  // then reach an existing file outside.
  EXPECT_FALSE(area.ReadBlock("dir\\b.bin", 0, 100, bytes, code, text));
  EXPECT_EQ(code, TFileArea::kFileNotFound);
}

TEST_F(FileAreaTest, FailuresCarryTheirErrorPair) {
  TFileArea area(base_ / "files");
  const struct {
    std::string name;
    std::int64_t offset, size;
    std::string code;
  } cases[] = {
      {"..\\secret.txt", 0, 1, TFileArea::kNameRefused},
      {"missing.bin", 0, 1, TFileArea::kFileNotFound},
      {"upgradefiles", 0, 1, TFileArea::kFileNotFound},  // a folder is not a file
      {"upgradefiles\\qntupgrade.ini", -1, 1, TFileArea::kBadRange},
      {"upgradefiles\\qntupgrade.ini", 1000, 1, TFileArea::kBadRange},
      {"upgradefiles\\qntupgrade.ini", 0, 0, TFileArea::kBadRange},
      {"upgradefiles\\qntupgrade.ini", 0, TFileArea::kMaxBlockSize + 1, TFileArea::kBadRange},
  };
  for (const auto& c : cases) {
    std::string code, text, bytes;
    EXPECT_FALSE(area.ReadBlock(c.name, c.offset, c.size, bytes, code, text)) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    // Each failure also fills in its message text.
    EXPECT_FALSE(text.empty());
  }
}

}  // namespace
}  // namespace ferrolin
