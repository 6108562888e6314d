// TKvUpgrade: the two steps of the client's self-upgrade.
//
// CheckUpgrade downloads the module list (a JSON document on a node) with a transient TFileTransfer
// and reports each module through OnCheckModule; the owner compares versions and fetches what it
// wants. With a trusted release key the list's signature (ConfigFile + ".sig") must verify first.
// ReplaceSelfAndRestart stages the new file beside the running program, checks the staged copy's
// digest, starts the hand-over watcher (HandOver.h), which switches the program once this one has
// ended and rolls back when the new one does not sign in, and asks the application to end.
//
// CheckUpgradeAsync is the same check with its downloads on a thread of their own: the caller's
// loop goes on meanwhile (nothing waits in it), and the list's handlers and `done` run on it once
// the list is in.
//
// Thread contract: everything on the owning thread (the main thread); CheckUpgrade keeps the loop
// turning while it downloads. An exception thrown by a handler leaves the operation at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "middleware/protocol/ClientDefaults.h"
#include "middleware/services/ConnectionRef.h"

namespace ferrolin {

class TFileTransfer;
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

  // Earlier versions left their restart batch in the temporary directory; a hand-over removes it.
  static constexpr const char* kBatchName = "kvapp_restart.bat";
  static constexpr const char* kModuleListName = "module_config.tmp";

  TKvUpgrade();
  ~TKvUpgrade();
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
  // The trusted release key (base64 of the raw Ed25519 public key); empty: lists are not verified.
  const std::string& ReleaseKey() const { return release_key_; }
  void SetReleaseKey(const std::string& value) { release_key_ = value; }

  TCheckModule OnCheckModule;
  TUpgradeProgress OnUpgradeProgress;
  TUpgradeComplete OnUpgradeComplete;
  TUpgradeFail OnUpgradeFail;
  TBeforeRestart BeforeRestart;
  TReplaceSelfFail ReplaceSelfFail;

  void CheckUpgrade();
  // CheckUpgrade without waiting: the handlers, then `done`, run on the calling thread's loop once
  // the list has been downloaded (or at once after a failed precondition). Ignored while a check
  // runs.
  void CheckUpgradeAsync(std::function<void()> done);
  // Whether a CheckUpgradeAsync is under way (until just before its `done`).
  bool Checking() const { return checking_; }
  // On success the application is ending when this returns. ReplaceSelfFail, before BeforeRestart
  // and with nothing replaced, when the new file is missing, its staged copy is not `sha256Hex`
  // (when given) or the hand-over cannot start. `newVersion` is what a rollback reports.
  void ReplaceSelfAndRestart(const std::string& newProgramPath, const std::string& sha256Hex = {},
                             const std::string& newVersion = {});

  // The modules of the last successful check; already the new list while OnCheckModule runs.
  const std::vector<TModuleRecord>& Modules() const { return modules_; }

 private:
  void Fail(const std::string& reason);
  // The check's preconditions; a failed one is reported (OnUpgradeFail).
  bool CheckReady();
  // A transfer for the module list and its signature.
  std::unique_ptr<TFileTransfer> ListTransfer() const;
  // Where the module list is downloaded to: beside the running program.
  static std::string ListPath();
  bool LoadModules(const std::string& path);
  // Why the list at `listPath` is refused, or empty when the release key signed it; the signature
  // was downloaded beside it (when `fetched`) and goes.
  std::string SignatureRefusal(bool fetched, const std::string& listPath) const;
  // The end of a check once the list is in: its modules reported, or the failure.
  void ConcludeCheck(bool downloaded, const std::string& refusal, const std::string& localPath);
  void EndAsyncCheck(bool downloaded, const std::string& refusal, const std::string& localPath);
  void ReplaceFail(const std::string& reason);

  TConnectionRef connection_;
  std::string target_node_id_ = kRootNodeId;
  std::u16string config_file_ = u"upgradefiles\\modulelist.txt";
  std::string release_key_;
  std::vector<TModuleRecord> modules_;
  // CheckUpgradeAsync: its transfer and its `done`, while it runs.
  bool checking_ = false;
  std::unique_ptr<TFileTransfer> list_transfer_;
  std::function<void()> check_done_;
};

}  // namespace ferrolin
