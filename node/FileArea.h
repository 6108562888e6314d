// TFileArea: the node's served files, DIR/files/. Clients name files as the protocol carries them
// ("upgradefiles\qntupgrade.ini", either slash); a name maps below the area's root or not at all:
// empty names, absolute names, drive names, ".." and links leading outside are refused.
//
// Thread contract: const and stateless beyond the root; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ferrolin {

class TFileArea {
 public:
  // Error codes the node hands back for the file tasks.
  static constexpr const char* kNameRefused = "0903301";
  static constexpr const char* kFileNotFound = "0903302";
  static constexpr const char* kReadFailed = "0903303";
  static constexpr const char* kBadRange = "0903501";

  // The largest block a client may ask for; a response must stay below the task channel's 32 MiB.
  static constexpr std::int64_t kMaxBlockSize = 16 * 1024 * 1024;

  explicit TFileArea(std::filesystem::path root);

  const std::filesystem::path& Root() const { return root_; }

  // The local path of a remote name (UTF-8), or nothing when the name is refused.
  std::optional<std::filesystem::path> MapName(const std::string& remoteName) const;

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
