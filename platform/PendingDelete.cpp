/*
 * Defers deletions by renaming a file aside in its own folder and appending the new name to a
 * per-user list. ProcessPendingDeletes removes each listed file and then the list itself.
 */
#include "platform/PendingDelete.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ferrolin {

namespace fs = std::filesystem;

std::string PendingDeleteListPath() {
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  // XDG_STATE_HOME counts only when it is non-empty; without HOME the base falls back to
  // /tmp/.local/state.
  fs::path base = state && *state ? fs::path(state)
                                  : fs::path(home && *home ? home : "/tmp") / ".local" / "state";
  return (base / "ferrolin" / "pending-deletes").string();
}

bool DeleteOnReboot(const std::string& path) {
  std::error_code error;
  const fs::path full = fs::absolute(path, error);
  if (error) return false;

  std::string name = (full.parent_path() / "l@XXXXXX").string();
  // mkostemp fills in the X's and creates the file, which reserves the unique name; the rename
  // then replaces that empty file.
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  if (std::rename(full.c_str(), name.c_str()) != 0) {
    std::remove(name.c_str());
    return false;
  }

  const fs::path list = PendingDeleteListPath();
  fs::create_directories(list.parent_path(), error);
  std::ofstream out(list, std::ios::app | std::ios::binary);
  out << name << '\n';
  out.flush();
  return static_cast<bool>(out);
}

void ProcessPendingDeletes() {
  const std::string list = PendingDeleteListPath();
  {
    std::ifstream in(list, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      std::error_code ignored;
      if (!line.empty()) fs::remove(line, ignored);
    }
  }
  // The list is removed even when some of the listed files could not be deleted.
  std::remove(list.c_str());
}

}  // namespace ferrolin
