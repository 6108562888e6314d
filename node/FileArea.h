// TFileArea: the node's served files, DIR/files/. Clients name files as the protocol carries them
// ("upgradefiles\qntupgrade.ini", either slash); a name maps below the area's root or not at all:
// empty names, absolute names, drive names and ".." are refused. A file is opened by walking down
// from the root one component at a time without following links, so a link swapped in after any
// check cannot lead elsewhere; only regular files are served, and opening never blocks (a FIFO is
// just refused).
//
// Thread contract: const and stateless beyond the root; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ferrolin {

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

  const std::filesystem::path& Root() const { return root_; }

  // A read-only descriptor of the regular file that a remote name (UTF-8) names, or -1 with the
  // error pair set. The caller closes it.
  int OpenFile(const std::string& remoteName, std::string& errorCode, std::string& errorText) const;

  // Size of a regular file in the area. False with the error pair set.
  bool FileSize(const std::string& remoteName, std::int64_t& size, std::string& errorCode,
                std::string& errorText) const;

  // Up to `size` bytes at `offset` (fewer at the end of the file). The offset must lie inside the
  // file and the size in 1..kMaxBlockSize.
  bool ReadBlock(const std::string& remoteName, std::int64_t offset, std::int64_t size,
                 std::string& bytes, std::string& errorCode, std::string& errorText) const;

 private:
  std::filesystem::path root_;
};

}  // namespace ferrolin
