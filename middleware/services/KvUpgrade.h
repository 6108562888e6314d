// TKvUpgrade: the two steps of the client's self-upgrade.
//
// CheckUpgrade downloads the module list (a JSON document on a node) with a transient TFileTransfer
// and reports each module through OnCheckModule; the owner compares versions and fetches what it
// wants. ReplaceSelfAndRestart writes a batch into the temporary directory that waits until the
// running program file can be deleted, copies the new file over it, deletes the downloaded file and
// starts the program again; the batch runs hidden and the application is asked to end.
//
// Thread contract: everything on the owning thread (the main thread); CheckUpgrade keeps the loop
// turning while it downloads. An exception thrown by a handler leaves the operation at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "middleware/services/ConnectionRef.h"

namespace ferrolin {

class TUserConnection;

struct TModuleRecord {
  std::string FileName;
  std::string FileType;
  std::string FileVersion;
  std::string Sha256;  // hex digest of the file; empty when the list gives none
};

// Checks a downloaded module file before anything is replaced with it: the file must be readable
// and not empty, and when `sha256Hex` is given (hex, any letter case) its SHA-256 must match.
// False with the reason, in Chinese for the upgrade window's memo, in `error`.
bool VerifyModuleFile(const std::string& path, const std::string& sha256Hex, std::string& error);

// The restart batch, seven CRLF-ended lines in the system's ANSI code page. `newProgramPath` stays
// as it is when it already begins with a double quote.
std::string RestartBatchText(const std::string& programPath, const std::string& newProgramPath);

class TKvUpgrade {
 public:
  using TCheckModule =
      std::function<void(TKvUpgrade* sender, const std::string& moduleType,
                         const std::string& moduleName, const std::string& newVersion)>;
  using TUpgradeProgress = std::function<void(TKvUpgrade* sender, std::int32_t allModules,
                                              std::int32_t currentModuleIndex)>;
  using TUpgradeComplete = std::function<void(TKvUpgrade* sender)>;
  using TUpgradeFail = std::function<void(TKvUpgrade* sender, const std::string& failReason)>;
  using TBeforeRestart = std::function<void(TKvUpgrade* sender)>;
  using TReplaceSelfFail = std::function<void(TKvUpgrade* sender, const std::string& failReason)>;

  static constexpr const char* kBatchName = "kvapp_restart.bat";
  static constexpr const char* kModuleListName = "module_config.tmp";

  TKvUpgrade() = default;
  TKvUpgrade(const TKvUpgrade&) = delete;
  TKvUpgrade& operator=(const TKvUpgrade&) = delete;

  // Cleared when the connection goes away.
  TUserConnection* UserConn() const { return connection_.Get(); }
  void SetUserConn(TUserConnection* connection) { connection_.Set(connection); }
  const std::string& TargetNodeId() const { return target_node_id_; }
  // A value that differs only in letter case is not taken.
  void SetTargetNodeId(const std::string& value);
  const std::u16string& ConfigFile() const { return config_file_; }
  void SetConfigFile(const std::u16string& value) { config_file_ = value; }

  TCheckModule OnCheckModule;
  TUpgradeProgress OnUpgradeProgress;
  TUpgradeComplete OnUpgradeComplete;
  TUpgradeFail OnUpgradeFail;
  TBeforeRestart BeforeRestart;
  TReplaceSelfFail ReplaceSelfFail;

  void CheckUpgrade();
  // Does not return to a running application: on success the application is ending. Throws when the
  // batch cannot be written; ReplaceSelfFail when the new file is missing or the batch cannot
  // start.
  void ReplaceSelfAndRestart(const std::string& newProgramPath);

  // The modules of the last successful check; already the new list while OnCheckModule runs.
  const std::vector<TModuleRecord>& Modules() const { return modules_; }

 private:
  void Fail(const std::string& reason);
  bool LoadModules(const std::string& path);

  TConnectionRef connection_;
  std::string target_node_id_ = "china";
  std::u16string config_file_ = u"upgradefiles\\modulelist.txt";
  std::vector<TModuleRecord> modules_;
};

}  // namespace ferrolin
