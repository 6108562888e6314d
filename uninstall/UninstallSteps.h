// UninstallSteps: what the uninstall button does, without the window.
//
// The log names, in lines 1 to N - 1, files to delete (line N - 1 normally the installation
// directory, which the file step skips); line N - 1 and line N are deleted as trees. The log is the
// installer's, but a damaged or hostile one must not take the computer with it, so TDeletionGuard
// refuses:
//   - any entry that is a filesystem root, the user's home directory, an ancestor of either, or an
//     ancestor of the installation directory (the directory that holds the log), and relative
//     paths;
//   - a file line outside both the installation directory and the last line's directory (when that
//     one is not refused itself), except the product's own icons in a hicolor icon theme
//     (".../icons/hicolor/<size>/apps/" + the lower-cased title + ".png" or ".svg"), which the
//     desktop can only find there.
// Paths are judged after ".." and symbolic links in their parent directories are resolved; a link
// that is itself an entry is removed, never followed.
//
// Main thread of the uninstaller (nothing here is shared); the steps block until done.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/RegistryStore.h"

namespace ferrolin {

inline constexpr const char* kUninstallKeyPrefix =
    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

class TDeletionGuard {
 public:
  TDeletionGuard(const std::filesystem::path& installDir, const std::filesystem::path& homeDir,
                 const std::string& lastLine, const std::string& title);

  bool MayDeleteFile(const std::string& entry) const;
  bool MayDeleteDirectory(const std::string& entry) const;

 private:
  bool Forbidden(const std::filesystem::path& path) const;
  bool IsProductThemeIcon(const std::filesystem::path& path) const;

  std::filesystem::path installDir_, homeDir_, lastDir_;  // lastDir_ empty when refused
  std::string iconStem_;                                  // empty for an empty title
};

// The path as it is judged and deleted: absolute, without "." and "..", links in the parent
// resolved, no trailing "/". Empty for a relative or empty entry.
std::filesystem::path ResolveEntry(const std::string& entry);

// Deletes `directory` with everything in it; failures are skipped. A link is removed, not followed.
void DeleteDirectoryTree(const std::filesystem::path& directory);

// The self-delete batch (CR LF lines, in the system's ANSI code page): retries deleting `program`
// until it is free, then removes `directory` (unless empty) and finally the batch itself.
std::string SelfDeleteBatchText(const std::string& program, const std::string& directory);

// Writes the batch as tempDir + "_deleteme.bat" and hands it to `run`; failures are ignored.
void WriteSelfDeleteBatch(const std::string& directory, const std::string& program,
                          const std::string& tempDir,
                          const std::function<bool(const std::string&)>& run);

// Removes the product's uninstall entry with its subkeys from the machine-wide store; nothing for
// an empty title. An entry whose "InstallLocation" names another directory than `installDir` is
// the machine's installation, not this one (a user's own copy of the program folder), and stays.
// Failures are ignored.
void DeleteUninstallKey(const RegistryStore& store, const std::string& title,
                        const std::filesystem::path& installDir);

struct TUninstallContext {
  std::string LogFileName;
  std::string ExecutablePath;  // the running copy, deleted by the batch
  std::string TempDir;         // with a trailing "/"
  std::string HomeDir;
  RegistryStore Registry;
  std::function<bool(const std::string&)> RunBatch;  // starts a batch hidden
};

// Steps 2 to 6 of the uninstall for a log of at least two lines: files, both trees, the batch, the
// registry key. `progress` gets the position after each file line. Returns the refused entries.
std::vector<std::string> RunUninstallSteps(const std::vector<std::string>& lines,
                                           const std::string& title,
                                           const TUninstallContext& context,
                                           const std::function<void(int)>& progress);

// The user's home directory ($HOME, else the password database).
std::string HomeDirectory();

}  // namespace ferrolin
