/*
 * Writes a file by filling a uniquely named temporary file beside the target, setting its mode,
 * syncing and closing it, then renaming it over the target. Each step runs only while no error has
 * been recorded, the first error text is the one returned, and on any error the temporary is
 * removed so the target stays as it was.
 */
#include "node/files/AtomicFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferrolin {

std::string SystemErrorText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also ends the loop with false, so the loop cannot spin without
    // progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReplaceFileAtomically(const std::filesystem::path& target,
                                  const std::function<std::string(int fd)>& fill) {
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the six X's in place and creates the file with mode 0600, which is why
  // fchmod sets 0644 below.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return SystemErrorText("cannot write in " + target.parent_path().string());
  std::string error = fill(fd);
  if (error.empty() && fchmod(fd, 0644) != 0) error = SystemErrorText("chmod " + temporary);
  if (error.empty() && fsync(fd) != 0) error = SystemErrorText("sync " + temporary);
  // Close runs even after an earlier failure, so the descriptor is always released; its own error
  // is kept only if none came before.
  if (close(fd) != 0 && error.empty()) error = SystemErrorText("close " + temporary);
  if (error.empty() && rename(temporary.c_str(), target.c_str()) != 0) {
    error = SystemErrorText("rename to " + target.string());
  }
  if (!error.empty()) unlink(temporary.c_str());
  return error;
}

std::string WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  return ReplaceFileAtomically(target, [&](int fd) {
    return WriteAll(fd, bytes.data(), bytes.size()) ? std::string()
                                                    : SystemErrorText("write " + target.string());
  });
}

}  // namespace ferrolin
