// Where the computer code comes from: the first machine-wide file that holds one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/ComputerCode.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;

TEST(ComputerCodeTest, TheFirstFileWithACodeGivesItTrimmedAndUpperCased) {
  const fs::path dir = fs::temp_directory_path() / ("computer-code-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Writes the text in binary mode and returns the file's path as a QString for the candidate
  // lists.
  const auto file = [&](const char* name, const char* text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return QString::fromStdString((dir / name).string());
  };
  const QString missing = QString::fromStdString((dir / "missing").string());
  const QString empty = file("empty", "");
  const QString blank = file("blank", " \n");
  const QString id = file("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  const QString other = file("other", "E0E2434AC952F14FA0F1989EC6473CEF\nsecond line\n");
  const struct {
    QStringList files;
    QString code;
  } cases[] = {
      {{missing, empty, blank, id, other}, "3D1219C7C4C5404AAA1F6D2A48ADFDA4"},
      {{other, id}, "E0E2434AC952F14FA0F1989EC6473CEF"},
      {{missing, empty, blank}, ""},
      {{}, ""},
  };
  // The rows show that missing, empty and blank files are skipped and the first file with text
  // wins. Only its first line counts, and that line is upper-cased. An empty list, or one with no
  // code, gives an empty string.
  for (const auto& c : cases) {
    EXPECT_EQ(ReadComputerCodeFrom(c.files), c.code) << c.files.join(' ').toStdString();
  }
  fs::remove_all(dir);
}

TEST(ComputerCodeTest, ThePackagesCodeComesBeforeTheMachineId) {
  const QStringList files = ComputerCodeFiles();
  // Three candidates are listed, with the package's own file ahead of /etc/machine-id. The third
  // entry is not checked.
  ASSERT_EQ(files.size(), 3);
  EXPECT_EQ(files[0], "/var/lib/tarvello/computer-code");
  EXPECT_EQ(files[1], "/etc/machine-id");
}

}  // namespace
}  // namespace ferrolin
