/*
 * Carries out the uninstall's deletions from the log lines. RunUninstallSteps deletes each file
 * line that TDeletionGuard allows, then deletes the last two lines as directory trees, writes and
 * starts the self-delete batch, and removes the uninstall registry key. Every entry passes through
 * ResolveEntry before it is judged or deleted, so the guard and the deletion see the same path.
 * Refused entries are collected and returned to the caller. HomeDirectory supplies the home
 * directory that the guard protects.
 */
#include "uninstall/UninstallSteps.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/CodePage.h"

namespace ferrolin {
namespace fs = std::filesystem;

namespace {

// True when `ancestor` is `path` or one of its ancestors (both resolved).
bool Contains(const fs::path& ancestor, const fs::path& path) {
  // Compares whole path components, not string prefixes. For example, "/opt/app" contains
  // "/opt/app/bin/x", because "/", "opt" and "app" all match, but it does not contain
  // "/opt/application", which differs at "app".
  auto a = ancestor.begin(), p = path.begin();
  for (; a != ancestor.end(); ++a, ++p) {
    if (p == path.end() || *a != *p) return false;
  }
  return true;
}

bool StrictlyInside(const fs::path& directory, const fs::path& path) {
  // An empty ancestor would make Contains true for every path, and the directory itself does not
  // count as inside.
  return !directory.empty() && path != directory && Contains(directory, path);
}

fs::path ResolveDirectory(const fs::path& directory) {
  std::error_code error;
  // Links and ".." are resolved for the part that exists; on an error, only lexical normalization
  // is applied.
  fs::path resolved = fs::weakly_canonical(directory, error);
  return error ? directory.lexically_normal() : resolved;
}

}  // namespace

// Example: "/opt/app/../app/bin/" normalizes to "/opt/app/bin/", loses its empty filename to
// become "/opt/app/bin", then its parent "/opt/app" is resolved and "bin" is appended. Only the
// parent is resolved, so a link named as an entry stays a link.
fs::path ResolveEntry(const std::string& entry) {
  fs::path path(entry);
  if (entry.empty() || !path.is_absolute()) return {};
  path = path.lexically_normal();
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  if (path == path.root_path()) return path;
  return ResolveDirectory(path.parent_path()) / path.filename();
}

TDeletionGuard::TDeletionGuard(const fs::path& installDir, const fs::path& homeDir,
                               const std::string& lastLine, const std::string& title)
    : installDir_(ResolveDirectory(installDir)),
      homeDir_(homeDir.empty() ? fs::path() : ResolveDirectory(homeDir)) {
  // Lower-cases byte by byte, so only ASCII letters change: "MyTool" becomes "mytool".
  for (const char c : title)
    iconStem_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // This runs after installDir_ and homeDir_ are set, because MayDeleteDirectory reads both. A
  // refused last line leaves lastDir_ empty, so nothing counts as inside it.
  if (MayDeleteDirectory(lastLine)) lastDir_ = ResolveEntry(lastLine);
}

bool TDeletionGuard::Forbidden(const fs::path& path) const {
  // An empty path, which is what a relative or empty entry resolves to, and any root are refused.
  // Then the home directory and its ancestors are refused. Finally, strict ancestors of the
  // installation directory are refused, while the installation directory itself passes: with
  // "/opt/app" installed, "/opt" is refused and "/opt/app" is allowed.
  if (path.empty() || path == path.root_path()) return true;
  if (!homeDir_.empty() && Contains(path, homeDir_)) return true;
  return StrictlyInside(path, installDir_);
}

bool TDeletionGuard::MayDeleteDirectory(const std::string& entry) const {
  return !Forbidden(ResolveEntry(entry));
}

bool TDeletionGuard::MayDeleteFile(const std::string& entry) const {
  const fs::path path = ResolveEntry(entry);
  if (Forbidden(path)) return false;
  // A file must also lie strictly inside the installation directory or the last line's directory,
  // or be one of the product's theme icons.
  return StrictlyInside(installDir_, path) || StrictlyInside(lastDir_, path) ||
         IsProductThemeIcon(path);
}

// Example: "/usr/share/icons/hicolor/48x48/apps/mytool.png" gives apps ".../48x48/apps" and theme
// ".../icons/hicolor"; the size component may have any name.
bool TDeletionGuard::IsProductThemeIcon(const fs::path& path) const {
  if (iconStem_.empty() || path.stem() != iconStem_) return false;
  if (path.extension() != ".png" && path.extension() != ".svg") return false;
  const fs::path apps = path.parent_path();
  const fs::path theme = apps.parent_path().parent_path();
  return apps.filename() == "apps" && theme.filename() == "hicolor" &&
         theme.parent_path().filename() == "icons";
}

void DeleteDirectoryTree(const fs::path& directory) {
  std::error_code error;
  // symlink_status judges the entry itself, so a link to a directory is removed and not descended
  // into.
  const fs::file_status status = fs::symlink_status(directory, error);
  if (fs::is_symlink(status)) {
    fs::remove(directory, error);
    return;
  }
  if (!fs::is_directory(status)) return;
  // A failure on one entry does not stop the loop; contents are deleted before their directory. If
  // the listing cannot start, the loop is empty.
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    std::error_code entryError;
    if (entry.is_directory(entryError) && !entry.is_symlink(entryError)) {
      DeleteDirectoryTree(entry.path());
    } else {
      fs::remove(entry.path(), entryError);
    }
  }
  fs::remove(directory, error);  // fails while something in it could not be deleted
}

std::string SelfDeleteBatchText(const std::string& program, const std::string& directory) {
  const std::string quotedProgram = '"' + program + '"';
  // The loop goes back to ":try" for as long as the program file still exists, for example while
  // it is still running. rd without /s only removes an empty directory, and a failed rd also
  // repeats the loop.
  std::string text =
      ":try\r\ndel " + quotedProgram + "\r\nif exist " + quotedProgram + " goto try\r\n";
  if (!directory.empty()) {
    const std::string quotedDirectory = '"' + directory + '"';
    text += "rd " + quotedDirectory + "\r\nif exist " + quotedDirectory + " goto try\r\n";
  }
  text += "del %0\r\n";
  // If the conversion yields nothing, the UTF-8 text is written unchanged.
  return WideToMultiByte(0, Utf8ToWide(text)).value_or(text);
}

void WriteSelfDeleteBatch(const std::string& directory, const std::string& program,
                          const std::string& tempDir,
                          const std::function<bool(const std::string&)>& run) {
  const std::string batch = tempDir + "_deleteme.bat";
  const std::string text = SelfDeleteBatchText(program, directory);
  {
    // The name is the same on every run, so trunc replaces an older batch. The inner scope closes
    // the file so the batch is complete on disk before `run` starts it.
    std::ofstream file(batch, std::ios::binary | std::ios::trunc);
    if (!file.write(text.data(), static_cast<std::streamsize>(text.size()))) return;
  }
  if (run) run(batch);
}

void DeleteUninstallKey(const RegistryStore& store, const std::string& title,
                        const fs::path& installDir) {
  if (title.empty()) return;
  const std::string key = kUninstallKeyPrefix + title;
  std::string location;
  // The key is kept only when it opens, its InstallLocation reads as a non-empty value, and that
  // value resolves to a different path. Resolving both sides makes "/opt/app/" equal "/opt/app".
  if (const auto entry = store.OpenKey(RegistryHive::LocalMachine, key, false);
      entry && entry->ReadString("InstallLocation", location) == RegistryStatus::Ok &&
      !location.empty() && ResolveEntry(location) != ResolveEntry(installDir.string())) {
    return;
  }
  store.DeleteKey(RegistryHive::LocalMachine, key);
}

std::vector<std::string> RunUninstallSteps(const std::vector<std::string>& lines,
                                           const std::string& title,
                                           const TUninstallContext& context,
                                           const std::function<void(int)>& progress) {
  std::vector<std::string> refused;
  if (lines.size() < 2) return refused;
  const std::string& installLine = lines[lines.size() - 2];
  const std::string& lastLine = lines.back();
  // The installation directory is taken to be the directory that holds the log.
  const TDeletionGuard guard(fs::path(context.LogFileName).parent_path(), context.HomeDir, lastLine,
                             title);

  // The file step covers every line but the last, including the installation line. Lines that do
  // not exist or are directories are skipped without being reported.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::error_code error;
    const fs::path path = ResolveEntry(lines[i]);
    const fs::file_status status = fs::symlink_status(path, error);
    // Because the status is not followed, a link, even one to a directory, is removed here as a
    // file.
    if (!path.empty() && fs::exists(status) && !fs::is_directory(status)) {
      if (guard.MayDeleteFile(lines[i])) {
        fs::remove(path, error);
      } else {
        refused.push_back(lines[i]);
      }
    }
    if (progress) progress(static_cast<int>(i));
  }
  // This is decided once, before the trees are deleted; it also sets whether the batch removes the
  // installation directory.
  const bool installAllowed = guard.MayDeleteDirectory(installLine);
  for (const std::string* line : {&installLine, &lastLine}) {
    // Empty lines are skipped and not reported. If both lines name the same directory, the second
    // deletion finds nothing left.
    if (line->empty()) continue;
    if (guard.MayDeleteDirectory(*line)) {
      DeleteDirectoryTree(ResolveEntry(*line));
    } else {
      refused.push_back(*line);
    }
  }
  WriteSelfDeleteBatch(installAllowed ? installLine : std::string(), context.ExecutablePath,
                       context.TempDir, context.RunBatch);
  DeleteUninstallKey(context.Registry, title, fs::path(context.LogFileName).parent_path());
  return refused;
}

std::string HomeDirectory() {
  // $HOME is used only when it is an absolute path. When neither source gives a path, the result
  // is empty and the guard protects no home directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

}  // namespace ferrolin
