// Any settings file, however damaged: reading never fails, and a written key reads back as written
// while the keys of other sections keep their values.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/IniFile.h"

namespace {

// One scratch file per fuzzing process, removed when it ends.
struct TScratchFile {
  std::string Path = "/tmp/ini-fuzz-" + std::to_string(::getpid()) + ".ini";
  ~TScratchFile() { std::remove(Path.c_str()); }
};

const std::string& FilePath() {
  static const TScratchFile file;
  return file.Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ferrolin::TIniFile ini(FilePath());
  const std::string other = ini.ReadString("hosts", "portal", "<none>");
  ini.ReadString("info", "title", "Tarvello");

  if (!ini.WriteString("info", "installtime", "2026/12/12")) std::abort();
  if (ini.ReadString("INFO", "InstallTime", "") != "2026/12/12") std::abort();
  if (ini.ReadString("hosts", "portal", "<none>") != other) std::abort();
  return 0;
}
