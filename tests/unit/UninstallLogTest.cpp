/*
 * Tests DecodeLogText, which turns the raw bytes of an uninstall log into lines. It reads UTF-8 or
 * UTF-16 in either byte order according to a byte order mark, and falls back to the ANSI code page
 * when there is no mark. Lines may end in CRLF, LF or CR, and LoadLogLines reads such a log by
 * path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "uninstall/UninstallLog.h"

namespace ferrolin {
namespace {

using Lines = std::vector<std::string>;

// Builds UTF-16 bytes with the matching byte order mark, writing each code unit high byte first
// for big-endian and low byte first otherwise.
std::string Utf16(const std::u16string& text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xfe\xff" : "\xff\xfe";
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xff);
    bytes += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

TEST(UninstallLogTest, DecodesByByteOrderMarkElseTheAnsiCodePage) {
  const struct {
    const char* what;
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"utf-8 bom", "\xef\xbb\xbf/opt/中文/a\r\n/opt/中文\r\n", {"/opt/中文/a", "/opt/中文"}},
      {"utf-16le bom",
       Utf16(u"/opt/卸载/文件.txt\r\n/opt/卸载\r\n/home/u/数据", false),
       {"/opt/卸载/文件.txt", "/opt/卸载", "/home/u/数据"}},
      {"utf-16be bom", Utf16(u"/opt/卸载\n/x", true), {"/opt/卸载", "/x"}},
      {"ansi (gbk)",
       "/opt/\xd6\xd0\xce\xc4/a\r\n/opt/\xd0\xb6\xd4\xd8\r\n",
       {"/opt/中文/a", "/opt/卸载"}},
      {"lf, cr and no final break", "a\nb\rc", {"a", "b", "c"}},
      {"blanks kept, last line empty", " /opt/a \r\n/opt\r\n\r\n", {" /opt/a ", "/opt", ""}},
      {"empty", "", {}},
  };
  // Spaces inside a line are kept, a trailing empty line is kept, and empty input gives no lines.
  for (const auto& c : cases) EXPECT_EQ(DecodeLogText(c.bytes), c.lines) << c.what;
}

TEST(UninstallLogTest, LoadReportsAnUnreadableFile) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("log-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  Lines lines{"kept"};
  std::string error;
  // A directory cannot be read as a log: the call fails, the error names the path, and lines keeps
  // its earlier content.
  EXPECT_FALSE(LoadLogLines(directory.string(), lines, error));
  EXPECT_NE(error.find(directory.string()), std::string::npos) << error;
  EXPECT_EQ(lines, Lines{"kept"});

  // Binary mode keeps the CRLF bytes exactly as written.
  std::ofstream(directory / "UnInstall.log", std::ios::binary) << "/a\r\n/b\r\n";
  EXPECT_TRUE(LoadLogLines((directory / "UnInstall.log").string(), lines, error));
  EXPECT_EQ(lines, (Lines{"/a", "/b"}));
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace ferrolin
