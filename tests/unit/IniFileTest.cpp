#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/IniFile.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

class IniFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ini-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "confing.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(IniFileTest, ReadsLikeTheProfileFunctions) {
  Write(
      "\xEF\xBB\xBF[Info]\r\n"
      "  Title = Tarvello Pro  \r\n"
      "tel=\"400 100 200\"\r\n"
      "qq='12345'\r\n"
      "; hints=commented\r\n"
      "empty=\r\n"
      "[other]\r\n"
      "hints=not this section\r\n");
  const TIniFile ini(path_);
  const struct {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"info", "title", "Tarvello Pro"},  // names match in any case, blanks trimmed
      {"INFO", "TEL", "400 100 200"},     // a quoted value loses its quotes
      {"info", "qq", "12345"},
      {"info", "hints", "default"},  // a comment is no key; other sections do not count
      {"info", "empty", ""},         // present but empty is not the default
      {"missing", "title", "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.expected) << c.section << "/" << c.key;
  }
  EXPECT_EQ(TIniFile((dir_ / "absent.ini").string()).ReadString("info", "title", "Tarvello"),
            "Tarvello");
}

TEST_F(IniFileTest, WriteCreatesFileAndSection) {
  TIniFile ini(path_);
  ASSERT_TRUE(ini.WriteString("info", "installtime", "2026/12/12"));
  EXPECT_EQ(Read(), "[info]\r\ninstalltime=2026/12/12\r\n");
}

TEST_F(IniFileTest, WriteReplacesInPlaceAndKeepsEverythingElse) {
  Write(
      "; settings\n"
      "[INFO]\n"
      "title=Mine\n"
      "InstallTime=old\n"
      "\n"
      "[hosts]\n"
      "portal=127.0.0.1:9000\n");
  TIniFile ini(path_);
  ASSERT_TRUE(ini.WriteString("info", "installtime", "new"));
  ASSERT_TRUE(ini.WriteString("info", "tel", "123"));
  ASSERT_TRUE(ini.WriteString("server", "root", "127.0.0.1"));
  EXPECT_EQ(Read(),
            "; settings\r\n[INFO]\r\ntitle=Mine\r\ninstalltime=new\r\ntel=123\r\n\r\n"
            "[hosts]\r\nportal=127.0.0.1:9000\r\n[server]\r\nroot=127.0.0.1\r\n");
  // A second object on the same file sees the writes at once: nothing is cached.
  EXPECT_EQ(TIniFile(path_).ReadString("Info", "Tel", ""), "123");
}

TEST_F(IniFileTest, WriteKeepsTheByteOrderMark) {
  // The second mark belongs to the first line's text: "[info]" there is no section header.
  Write("\xEF\xBB\xBF\xEF\xBB\xBF[info]\r\ninstalltime=old\r\n");
  TIniFile ini(path_);
  ASSERT_TRUE(ini.WriteString("info", "installtime", "new"));
  EXPECT_EQ(Read(),
            "\xEF\xBB\xBF\xEF\xBB\xBF[info]\r\ninstalltime=old\r\n[info]\r\ninstalltime=new\r\n");
  EXPECT_EQ(ini.ReadString("info", "installtime", ""), "new");
}

TEST_F(IniFileTest, FailedWriteReportsAndLeavesTheFile) {
  Write("[info]\nqq=1\n");
  fs::create_directory(path_ + ".new");  // the file cannot be written beside
  TIniFile ini(path_);
  EXPECT_FALSE(ini.WriteString("info", "qq", "2"));
  EXPECT_EQ(ini.ReadString("info", "qq", ""), "1");
}

}  // namespace
}  // namespace ferrolin
