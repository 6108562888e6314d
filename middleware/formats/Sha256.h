// SHA-256 digests of files, as the module list carries them: 64 hex digits.
//
// Thread contract: any thread; no shared state.
#pragma once

#include <optional>
#include <string>

namespace ferrolin {

// The file's SHA-256 in lower-case hex; nothing when it cannot be read whole.
std::optional<std::string> FileSha256Hex(const std::string& path);

// True when `a` and `b` name the same digest: equal hex texts whatever their letter case.
bool SameSha256Hex(const std::string& a, const std::string& b);

}  // namespace ferrolin
