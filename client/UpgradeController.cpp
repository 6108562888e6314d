/*
 * Runs the self-upgrade. The upgrade component checks the root node's module list and calls back
 * for each module. The controller then decides whether the published version is newer, refuses
 * replayed or hashless signed releases, downloads the program into a private temporary folder,
 * checks its SHA-256 and hands it over for replacement and restart. FProgramDue and FCompleteDue
 * hold the completion callback back until a pending program download has ended. Transfer progress
 * is merged into queued calls, and log rows go through the session worker. The free functions
 * parse versions, choose the release key and report an earlier hand-over or rollback.
 */
#include "client/UpgradeController.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <mutex>

#include "client/ClientContext.h"
#include "client/MachineFacts.h"
#include "client/Product.h"
#include "client/SessionWorker.h"
#include "client/Telemetry.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/services/FileTransfer.h"
#include "middleware/services/HandOver.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

// How long "下载文件成功" stays on screen before the hand-over.
constexpr auto kHandOverPause = 2000ms;

// A mutex guards the rolled-back version: ReportUpgradeOutcome writes it and IsRolledBackVersion
// reads it. While it is empty, no version matches.
std::mutex g_rolledBackMutex;
QString g_rolledBackVersion;

// The running program's file name, without its folder.
QString ProgramFileName() {
  // The download keeps the running program's own file name inside the temporary folder.
  return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

}  // namespace

// Examples: "2.5" gives 2.5, ".5" gives 0.5, "3." gives 3 and " 2.5 " is trimmed to 2.5. "1e3",
// "-1" and "2,5" give nothing.
std::optional<double> VersionNumber(const QString& text) {
  // Digits with at most one "." between or before them: no sign, exponent, "inf" or "nan", which
  // would make any published text newer than every client.
  static const QRegularExpression decimal(QStringLiteral("^([0-9]+(\\.[0-9]*)?|\\.[0-9]+)$"));
  const QString trimmed = text.trimmed();
  if (!decimal.match(trimmed).hasMatch()) return std::nullopt;
  bool ok = false;
  const double number = QLocale::c().toDouble(trimmed, &ok);
  // A digit string too long for a double is rejected here.
  if (!ok || !std::isfinite(number)) return std::nullopt;
  return number;
}

bool IsNewerVersion(const QString& text) {
  const std::optional<double> number = VersionNumber(text);
  // Unparseable text is never newer. Versions compare as decimals: with client 2.1, "2.10" is
  // equal, not newer.
  return number && *number > ClientVersion;
}

QString TrustedReleaseKey(const TIniFile& settings) {
  const QString builtIn = QStringLiteral(FERROLIN_RELEASE_KEY);
  // A key built into the program takes precedence; the settings file is read only when the build
  // carries none.
  if (!builtIn.isEmpty()) return builtIn;
  return QString::fromStdString(settings.ReadString("update", "release_key", "")).trimmed();
}

void ReportUpgradeOutcome(TTelemetry& telemetry) {
  if (StartedByHandOver()) {
    telemetry.RecordUpgradedVersion();
    telemetry.WriteUpdateLog(QStringLiteral("升级成功！"));
    HandOverSignedIn();
  }
  // The rollback branch is independent of the hand-over branch, so both can write a row in one
  // call. The version is kept for IsRolledBackVersion.
  if (const std::optional<TRollback> rollback = TakeRollback()) {
    const QString version = QString::fromStdString(rollback->Version);
    {
      const std::lock_guard lock(g_rolledBackMutex);
      g_rolledBackVersion = version;
    }
    telemetry.WriteUpdateLog(QStringLiteral("升级失败！新版本") + version +
                             QStringLiteral("未能正常启动，已恢复旧版本。原因：") +
                             QString::fromStdString(rollback->Reason));
  }
}

bool IsRolledBackVersion(const QString& text) {
  const std::lock_guard lock(g_rolledBackMutex);
  // The match is exact text after trimming, so "2.50" does not match a stored "2.5".
  return !g_rolledBackVersion.isEmpty() && text.trimmed() == g_rolledBackVersion;
}

TUpgradeController::TUpgradeController(TUserConnection& connection, TTelemetry& telemetry,
                                       TSessionWorker& worker, TClientContext& context,
                                       QObject* parent)
    : QObject(parent), FTelemetry(telemetry), FWorker(worker), FContext(context) {
  Upgrade = std::make_unique<TKvUpgrade>();
  Upgrade->SetUserConn(&connection);
  Upgrade->SetTargetNodeId(kRootNodeId);
  Upgrade->SetConfigFile(u"upgradefiles\\config.mcf");
  Upgrade->SetReleaseKey(TrustedReleaseKey(*context.SettingsFile).toStdString());
  if (Upgrade->ReleaseKey().empty()) {
    static std::once_flag said;
    // call_once makes the warning appear once per process, however many controllers are built.
    std::call_once(said, [] { qWarning("ferrolin: no release key: releases are not verified"); });
  }
  Upgrade->OnCheckModule = [this](TKvUpgrade*, const std::string& type, const std::string& name,
                                  const std::string& version) {
    UpgradeCheckModule(type, name, version);
  };
  Upgrade->OnUpgradeComplete = [this](TKvUpgrade*) { UpgradeUpgradeComplete(); };
  Upgrade->OnUpgradeFail = [this](TKvUpgrade*, const std::string& reason) {
    UpgradeUpgradeFail(reason);
  };
  Upgrade->BeforeRestart = [this](TKvUpgrade*) { UpgradeBeforeRestart(); };
  Upgrade->ReplaceSelfFail = [this](TKvUpgrade*, const std::string& reason) {
    UpgradeReplaceSelfFail(reason);
  };

  ftp = std::make_unique<TFileTransfer>();
  ftp->SetUserConnection(&connection);
  ftp->SetTargetNodeId(kRootNodeId);
  ftp->SetTaskTimeout(30);
  ftp->SetThreadCount(4);
  ftp->SetBlockSize(8192);
  ftp->SetCompressBlock(false);
  ftp->OnFileTransferProgress = [this](std::int32_t maxBlocks, std::int32_t okBlocks) {
    ftpFileTransferProgress(maxBlocks, okBlocks);
  };
}

TUpgradeController::~TUpgradeController() = default;

void TUpgradeController::CheckUpgrade() {
  if (Upgrading()) return;
  // A check asked for during an upgrade is ignored. The empty completion works because the results
  // arrive through the callbacks set in the constructor.
  Upgrade->CheckUpgradeAsync([] {});
}

void TUpgradeController::ftpFileTransferProgress(std::int32_t maxBlocks, std::int32_t okBlocks) {
  FMaxBlocks = maxBlocks;
  FOkBlocks = okBlocks;
  // Only one queued call is outstanding at a time. Progress arriving before it runs only updates
  // the counts, so the signal carries the newest pair. The flag is reset before emitting, so later
  // progress posts again.
  if (FProgressPosted.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        FProgressPosted = false;
        emit progressed(FMaxBlocks, FOkBlocks);
      },
      Qt::QueuedConnection);
}

void TUpgradeController::UpgradeCheckModule(const std::string&, const std::string& moduleName,
                                            const std::string& newVersion) {
  ServerVersion = QString::fromStdString(newVersion);
  emit logged(QStringLiteral("当前客户端程序版本：") + QLocale().toString(ClientVersion, 'f', 1));
  emit logged(QStringLiteral("服务端程序版本：") + ServerVersion);
  const TModuleRecord module = Module(moduleName);
  if (!IsNewerVersion(ServerVersion)) {
    emit logged(QStringLiteral("当前客户端程序已是最新，无需升级."));
    // A signed release below ours is an old one replayed: that is worth a row.
    const std::optional<double> number = VersionNumber(ServerVersion);
    // A row is written only with a release key set and a version that parses and is strictly
    // lower; an equal version logs nothing.
    if (!Upgrade->ReleaseKey().empty() && number && *number < ClientVersion) {
      Refuse(QStringLiteral("拒绝升级：已签名的版本") + ServerVersion +
             QStringLiteral("低于当前版本") + QLocale::c().toString(ClientVersion));
    }
    // nothingNewer fires only when an earlier module of this check had set NewVersionFound.
    if (NewVersionFound) emit nothingNewer();
    return;
  }
  if (const QString refusal = Refusal(module); !refusal.isEmpty()) return Refuse(refusal);
  // The program replaces itself once a check: a further module of the list is not fetched over
  // the one on its way (it would be refused as busy and logged as a failed download).
  if (FProgramDue) return;
  NewVersionFound = true;
  emit logged(QStringLiteral("检测到服务端存在新版本，开始下载文件..."));
  emit startEnabled(false);
  // A folder only this user can enter, under a name nobody can take first; gone once the
  // hand-over has taken the program from it.
  auto folder =
      std::make_shared<QTemporaryDir>(GetTempFolder() + QStringLiteral("ferrolin-upgrade-XXXXXX"));
  if (!folder->isValid()) return DownloadFailed(QStringLiteral("无法创建私有下载文件夹"));
  Fetch(module, folder, newVersion);
}

void TUpgradeController::Fetch(const TModuleRecord& module,
                               const std::shared_ptr<QTemporaryDir>& folder,
                               const std::string& newVersion) {
  // Set before the download starts: further modules of the check return early, and completion
  // waits.
  FProgramDue = true;
  const QString localFile = folder->path() + QLatin1Char('/') + ProgramFileName();
  ftp->DownloadFileAsync(QString::fromStdString(module.FileName).toStdU16String(),
                         localFile.toStdString(), 0,
                         [this, module, folder, localFile, newVersion](bool ok) {
                           Fetched(ok, module, folder, localFile, newVersion);
                         });
}

void TUpgradeController::Fetched(bool ok, const TModuleRecord& module,
                                 const std::shared_ptr<QTemporaryDir>& folder,
                                 const QString& localFile, const std::string& newVersion) {
  // On failure the component's error is stored in the context and logged, then ProgramDone
  // releases any held completion.
  if (!ok) {
    std::string code, text;
    ftp->TakeLastError(code, text);
    FContext.ClientErrorCode = QString::fromStdString(code);
    FContext.ClientErrorText = QString::fromStdString(text);
    DownloadFailed(FContext.ClientErrorText);
    return ProgramDone();
  }
  std::string error;
  // The file is checked against the module record's SHA-256 before any hand-over.
  if (!VerifyModuleFile(localFile.toStdString(), module.Sha256, error)) {
    DownloadFailed(QString::fromStdString(error));
    return ProgramDone();
  }
  emit logged(QStringLiteral("下载文件成功！开始覆盖自身处理..."));
  // The line stays a moment on screen before the window goes.
  QTimer::singleShot(kHandOverPause, this,
                     [this, folder, localFile, sha256 = module.Sha256, newVersion] {
                       HandOver(localFile, sha256, newVersion);
                     });
}

void TUpgradeController::HandOver(const QString& localFile, const std::string& sha256,
                                  const std::string& newVersion) {
  emit downloaded();
  Upgrade->ReplaceSelfAndRestart(localFile.toStdString(), sha256, newVersion);
  // A failed replacement is reported through the ReplaceSelfFail callback; this step only releases
  // the held completion.
  ProgramDone();
}

void TUpgradeController::ProgramDone() {
  FProgramDue = false;
  if (FCompleteDue) {
    // Cleared before the call, so a held completion runs once.
    FCompleteDue = false;
    UpgradeUpgradeComplete();
  }
}

TModuleRecord TUpgradeController::Module(const std::string& moduleName) const {
  for (const TModuleRecord& module : Upgrade->Modules()) {
    if (module.FileName == moduleName) return module;
  }
  // An empty record when no module has that file name.
  return {};
}

QString TUpgradeController::Refusal(const TModuleRecord& module) const {
  if (!Upgrade->ReleaseKey().empty() && module.Sha256.empty()) {
    return QStringLiteral("拒绝升级：已签名的模块列表没有该程序的SHA-256");
  }
  return {};
}

void TUpgradeController::Refuse(const QString& reason) {
  LogRow(reason);
  NewVersionFound = false;
  emit startEnabled(true);
}

void TUpgradeController::DownloadFailed(const QString& reason) {
  LogRow(QStringLiteral("下载文件失败，原因：") + reason);
  NewVersionFound = false;
}

void TUpgradeController::UpgradeUpgradeComplete() {
  // A completion arriving during a program download is held until ProgramDone. Without a new
  // version this check it stays silent.
  if (FProgramDue) {
    FCompleteDue = true;
    return;
  }
  if (!NewVersionFound) return;
  emit logged(QStringLiteral("升级处理完成！"));
  emit completed();
}

void TUpgradeController::UpgradeUpgradeFail(const std::string& failReason) {
  LogRow(QStringLiteral("升级处理失败！失败原因：") + QString::fromStdString(failReason));
  emit startEnabled(true);
}

void TUpgradeController::UpgradeReplaceSelfFail(const std::string& failReason) {
  LogRow(QStringLiteral("替换本程序失败啦！错误原因=") + QString::fromStdString(failReason));
  NewVersionFound = false;
  emit startEnabled(true);
}

// The success is logged by the new program once it has signed in; this one only ends.
void TUpgradeController::UpgradeBeforeRestart() {
  emit restartRequested();
}

void TUpgradeController::LogRow(const QString& text) {
  emit logged(text);
  // The signal is emitted at once, while the row is written on the worker. The text is captured by
  // value; the telemetry is captured by reference and must outlive the job.
  FWorker.Run(
      this, [&telemetry = FTelemetry, text] { telemetry.WriteUpdateLog(text); }, [] {});
}

}  // namespace ferrolin
