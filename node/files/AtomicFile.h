// Whole-file writes that a reader never sees half done: the content goes into a hidden temporary
// file in the target's folder, is synced, and replaces the target by rename. The publish command
// and the cluster's file copies write the clients' upgrade files this way.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ferrolin {

// Writes `target` anew; `fill` writes the content into the temporary file's descriptor and returns
// what failed, or empty. Empty, or what failed.
std::string ReplaceFileAtomically(const std::filesystem::path& target,
                                  const std::function<std::string(int fd)>& fill);

// ReplaceFileAtomically with `bytes` as the content.
std::string WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Writes all of `data`, going on after interruptions. False on an error (errno tells).
bool WriteAll(int fd, const char* data, std::size_t size);

// "what: " and the text of errno.
std::string SystemErrorText(const std::string& what);

}  // namespace ferrolin
