/*
 * Checks FindIniValue on profile text held in memory, and checks TIniPlugin, which reads values
 * only from files inside a TFileArea root addressed by backslash-separated relative paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/files/IniText.h"
#include "node/ini/IniPlugin.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

TEST(FindIniValueTest, FollowsTheProfileRules) {
  // The text opens with a byte-order mark and a comment line. It has a section header with blanks
  // inside the brackets, a repeated key, and a last line with no line break.
  const std::string text =
      "\xEF\xBB\xBF; published versions\r\n"
      "[other]\r\nvernumber=1.0\r\n"
      "[ Ver ]\r\n# comment\r\n  VerNumber = 2.33 \r\nvernumber=9.9\r\nquoted=\"a b\"\r\nempty=\r\n"
      "[last]\nkey=v";
  const struct {
    std::string section, key;
    std::optional<std::string> value;
  } cases[] = {
      {"ver", "vernumber", "2.33"},  // case, blanks, first occurrence
      {"VER", "quoted", "a b"},
      {"ver", "empty", ""},
      {"last", "key", "v"},  // no final line break
      {"ver", "missing", std::nullopt},
      {"nosection", "vernumber", std::nullopt},
      {"other", "quoted", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FindIniValue(text, c.section, c.key), c.value) << c.key;
}

// outside.ini sits beside the area root, so "..\\outside.ini" points out of the area and must read
// as absent, and a directory never probes true. A missing or outside file gives nullopt, while a
// missing key in a present file gives the default.
TEST(IniPluginTest, ReadsFilesOfTheAreaOnly) {
  const fs::path base = fs::temp_directory_path() / "iniplugin-test";
  // Clears leftovers from an earlier run before building the tree.
  fs::remove_all(base);
  fs::create_directories(base / "files" / "upgradefiles");
  std::ofstream(base / "files" / "upgradefiles" / "qntupgrade.ini") << "[ver]\nvernumber=2.33\n";
  std::ofstream(base / "outside.ini") << "[ver]\nvernumber=6.66\n";
  TFileArea area(base / "files");
  TIniPlugin plugin(area);

  EXPECT_TRUE(plugin.Probe("upgradefiles\\qntupgrade.ini"));
  EXPECT_FALSE(plugin.Probe("upgradefiles\\missing.ini"));
  EXPECT_FALSE(plugin.Probe("upgradefiles"));
  EXPECT_FALSE(plugin.Probe("..\\outside.ini"));
  EXPECT_EQ(plugin.ReadString("upgradefiles\\qntupgrade.ini", "ver", "vernumber", "0"), "2.33");
  EXPECT_EQ(plugin.ReadString("upgradefiles\\qntupgrade.ini", "ver", "nokey", "0"), "0");
  EXPECT_EQ(plugin.ReadString("upgradefiles\\missing.ini", "ver", "vernumber", "0"), std::nullopt);
  EXPECT_EQ(plugin.ReadString("..\\outside.ini", "ver", "vernumber", "0"), std::nullopt);
  fs::remove_all(base);
}

}  // namespace
}  // namespace ferrolin
