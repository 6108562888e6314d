// TCacheCleanup: removes the browser cache folders ("Cache/" beside the program, one sub-folder per
// start) and the "*.tmp" files of the filesystem root, three ways at once: a recursive delete of
// the cache folder; when that fails, a sweep that moves each cache file aside for deletion at the
// next start; and two batch files beside the program, run hidden.
//
// The folder of the running browser (`inUseFolder`) counts as held open, as the engine's files are:
// the delete and the sweep leave it alone, so a start never pulls the cache from under its own
// browser. The next start removes it.
//
// Thread contract: main thread (it runs inside the start-up and exit sequences).
#pragma once

#include <string>

namespace ferrolin {

enum class TCleanupOrder { StartUp, Exit };

class TCacheCleanup {
 public:
  // `appDir` and `inUseFolder` end with "/"; `inUseFolder` may be empty.
  TCacheCleanup(std::string appDir, std::string inUseFolder);

  // The whole cleanup in the start-up or the exit order.
  void Run(TCleanupOrder order) const;

  // The second lines of deltemp.bat and delCachetemp.bat.
  std::string DelTempCommand() const;
  std::string DelCacheCommand() const;
  // Writes "@echo off" and `commandLine` (CR LF, 8-bit) to deltemp.bat for mode "A", else to
  // delCachetemp.bat. False when the file cannot be written.
  bool WriteCleanupBatch(const std::string& commandLine, const std::string& mode) const;
  // Deletes `folder` and all it holds; false when anything stays.
  bool DeleteFolderSilently(const std::string& folder) const;
  // Moves every cache file aside for deletion at the next start, sparing recycle bins and cookies.
  void SweepCacheFolder() const;

  std::string CacheFolder() const { return FAppDir + "Cache/"; }

 private:
  bool InUse(const std::string& path) const;
  void RunBatch(const std::string& name) const;

  std::string FAppDir;
  std::string FInUseFolder;
};

}  // namespace ferrolin
