// TUpgradeController: one upgrade check of the client's program. It runs the upgrade engine on
// the node's module list (signed, when the client trusts a release key), compares the program's
// version with the client's, downloads a newer program into a private folder of its own, checks it
// there and hands it to the engine, which ends the client and lets the hand-over switch the
// program and start it. Each outcome is reported by a signal and, as a row, goes into the node's
// upgrade log through the telemetry; the success row is written by the new program once it has
// signed in (ReportUpgradeOutcome).
//
// Thread contract: main thread only; the transfer's progress, which its workers report, is handed
// to the main thread (the latest pair wins) and signalled there. The rows go to the node from the
// session worker, in the order they were logged.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "middleware/services/KvUpgrade.h"

class QTemporaryDir;

namespace ferrolin {

class TClientContext;
class TFileTransfer;
class TIniFile;
class TSessionWorker;
class TTelemetry;
class TUserConnection;

// A published version text as a number: digits with a "." whatever the user's locale; nothing
// when the text is not such a finite decimal number (a sign, an exponent, "inf", "nan").
std::optional<double> VersionNumber(const QString& text);
// Whether `text` names a version above the client's own; a text that is no number is not newer.
bool IsNewerVersion(const QString& text);

// The release key the client trusts: the one built in (FERROLIN_RELEASE_KEY), else `release_key`
// of section [update] of confing.ini (`settings`); empty when there is none.
QString TrustedReleaseKey(const TIniFile& settings);

// After a sign-in (sign-in worker): a program started by a hand-over records its version, logs its
// success and tells the hand-over; a program started again after its new version failed logs that
// failure. Each once per run.
void ReportUpgradeOutcome(TTelemetry& telemetry);
// The version whose release failed and was rolled back in this run: not tried again.
bool IsRolledBackVersion(const QString& text);

class TUpgradeController : public QObject {
  Q_OBJECT

 public:
  // Upgrades over `connection`, writing rows through `telemetry` on `worker`, for the client of
  // `context`.
  TUpgradeController(TUserConnection& connection, TTelemetry& telemetry, TSessionWorker& worker,
                     TClientContext& context, QObject* parent = nullptr);
  ~TUpgradeController() override;

  const TClientContext& Context() const { return FContext; }
  // True from the start of a check until it, its download and its hand-over have ended (the
  // program may be ending by then).
  bool Upgrading() const { return Upgrade->Checking() || FProgramDue; }
  // Starts one check: the module list, and for a newer program its download, check and
  // hand-over. The downloads run on the transfers' own threads; each step goes on from the last
  // one's result, on the main thread, which never waits for them.
  void CheckUpgrade();

  void ftpFileTransferProgress(std::int32_t maxBlocks, std::int32_t okBlocks);
  void UpgradeCheckModule(const std::string& moduleType, const std::string& moduleName,
                          const std::string& newVersion);
  void UpgradeUpgradeComplete();
  void UpgradeUpgradeFail(const std::string& failReason);
  void UpgradeBeforeRestart();
  void UpgradeReplaceSelfFail(const std::string& failReason);

  std::unique_ptr<TKvUpgrade> Upgrade;
  std::unique_ptr<TFileTransfer> ftp;
  bool NewVersionFound = false;
  QString ServerVersion;

 signals:
  // A line of the check's account.
  void logged(const QString& line);
  // Blocks of the download: all, and those done so far.
  void progressed(int maxBlocks, int okBlocks);
  // Whether another check may be started by the user.
  void startEnabled(bool enabled);
  // The program is fetched and checked; the hand-over follows.
  void downloaded();
  // The list offers nothing newer, after an earlier check of this one had found a newer version.
  void nothingNewer();
  // The engine has done its part; the program restarts.
  void completed();
  // The hand-over is ready: the client must end now.
  void restartRequested();

 private:
  // The module's record in the list of the running check.
  TModuleRecord Module(const std::string& moduleName) const;
  // Why a newer module is refused before its download (a trusted key wants a signed digest);
  // empty when it may be fetched.
  QString Refusal(const TModuleRecord& module) const;
  void Refuse(const QString& reason);
  // Downloads the module into the private `folder`; Fetched goes on with the result.
  void Fetch(const TModuleRecord& module, const std::shared_ptr<QTemporaryDir>& folder,
             const std::string& newVersion);
  // Checks the downloaded program, then lets it wait a moment for its hand-over.
  void Fetched(bool ok, const TModuleRecord& module, const std::shared_ptr<QTemporaryDir>& folder,
               const QString& localFile, const std::string& newVersion);
  void DownloadFailed(const QString& reason);
  // Hands the checked program in `folder` to the engine, then lets the check's end follow.
  void HandOver(const QString& localFile, const std::string& sha256, const std::string& newVersion);
  // The program's download and hand-over are over: the engine's end of the check may follow.
  void ProgramDone();
  // A line of the account that also goes into the node's upgrade log.
  void LogRow(const QString& text);

  TTelemetry& FTelemetry;
  TSessionWorker& FWorker;
  TClientContext& FContext;
  // A newer program is being downloaded, or waits a moment before its hand-over; the engine's end
  // of the check, which comes meanwhile, waits for them.
  bool FProgramDue = false;
  bool FCompleteDue = false;
  // Progress from the transfer's workers, signalled on the main thread.
  std::atomic<std::int32_t> FMaxBlocks = 0, FOkBlocks = 0;
  std::atomic<bool> FProgressPosted = false;
};

}  // namespace ferrolin
