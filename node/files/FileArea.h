// TFileArea: the node's served files, DIR/files/. Clients name files as the protocol carries them
// ("upgradefiles\qntupgrade.ini", either slash); a name maps below the area's root or not at all:
// empty names, absolute names, drive names and ".." are refused. A file is opened by walking down
// from the root one component at a time without following links, so a link swapped in after any
// check cannot lead elsewhere; only regular files are served, and opening never blocks (a FIFO is
// just refused).
//
// A download asks for thousands of blocks of one file, so the files that blocks are read from stay
// open: a block costs one stat, which tells whether the name still leads to the file held (a
// replaced file or a link swapped in on the way leads elsewhere, and the name is walked again),
// and one read. Files unused for a while are closed when another is opened.
//
// Thread contract: any thread; the open files are shared under a lock.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ferrolin {

// The path below an area's root that a remote name (UTF-8, parts split by "/" or "\") names, or
// nothing when the name is refused: empty, rooted, a drive, "..", NUL.
std::optional<std::string> AreaRelativePath(const std::string& remoteName);

class TFileArea {
 public:
  // Error codes the node hands back for the file tasks.
  static constexpr const char* kNameRefused = "0903301";
  static constexpr const char* kFileNotFound = "0903302";
  static constexpr const char* kReadFailed = "0903303";
  static constexpr const char* kBadRange = "0903501";

  // The largest block a client may ask for: its answer, compressed or not, stays below the node's
  // cap on a task answer.
  static constexpr std::int64_t kMaxBlockSize = 4 * 1024 * 1024;

  explicit TFileArea(std::filesystem::path root);
  ~TFileArea();
  TFileArea(const TFileArea&) = delete;
  TFileArea& operator=(const TFileArea&) = delete;

  const std::filesystem::path& Root() const { return root_; }

  // A read-only descriptor of the regular file that a remote name (UTF-8) names, or -1 with the
  // error pair set. The caller closes it.
  int OpenFile(const std::string& remoteName, std::string& errorCode, std::string& errorText) const;

  // Size of a regular file in the area. False with the error pair set.
  bool FileSize(const std::string& remoteName, std::int64_t& size, std::string& errorCode,
                std::string& errorText) const;

  // Up to `size` bytes at `offset` (fewer at the end of the file). The offset must lie inside the
  // file and the size in 1..kMaxBlockSize. `bytes` keeps its memory: a caller that passes the same
  // string for every block allocates only when a block is larger than any before.
  bool ReadBlock(const std::string& remoteName, std::int64_t offset, std::int64_t size,
                 std::string& bytes, std::string& errorCode, std::string& errorText) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct TOpenFile;
  struct THeld {
    std::shared_ptr<const TOpenFile> File;
    Clock::time_point LastUsed;
  };

  // The open file behind `remoteName` and its current status, held or newly opened.
  std::shared_ptr<const TOpenFile> BlockFile(const std::string& remoteName, struct stat& status,
                                             std::string& errorCode, std::string& errorText) const;
  std::shared_ptr<const TOpenFile> HeldFile(const std::string& remoteName,
                                            struct stat& status) const;
  void Hold(const std::string& remoteName, std::shared_ptr<const TOpenFile> file) const;

  std::filesystem::path root_;
  int root_fd_ = -1;  // for the one stat per block; names are still walked from root_
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, THeld> held_;
};

}  // namespace ferrolin
