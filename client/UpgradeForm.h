// Tfrm_upgrade: the upgrade window. It runs the upgrade engine on the node's module list (signed,
// when the client trusts a release key), compares each module's version with the client's,
// downloads a newer program into a private folder of its own, checks it there, and hands it to the
// engine, which ends the client and lets the hand-over switch the program and start it. Each
// outcome goes into the memo and, as a row, into the node's upgrade log; the success row is written
// by the new program once it has signed in (ReportUpgradeOutcome).
//
// The main window makes it hidden for an automatic upgrade (its Timer1 then starts the check a
// second later) or shown from the tray's hidden "软件升级" item, where the user starts the check.
//
// Thread contract: main thread only; the transfer's progress, which its workers report, is handed
// to the main thread (the latest pair wins).
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "middleware/services/KvUpgrade.h"

namespace ferrolin {

class TClientContext;
class TFileTransfer;
class TIniFile;
class TSkinButton;
class TSkinImageButton;
class TTelemetry;
class Tfrm_main;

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
void ReportUpgradeOutcome(TTelemetry& telemetry, const TClientContext& context);
// The version whose release failed and was rolled back in this run: not tried again.
bool IsRolledBackVersion(const QString& text);

class Tfrm_upgrade : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kBandHeight = 30;
  static constexpr int kClientWidth = 439;
  static constexpr int kClientHeight = 224;

  // A window without owner that upgrades the program of `main` over main's session.
  explicit Tfrm_upgrade(Tfrm_main& main);
  ~Tfrm_upgrade() override;

  // True from the start of a check until it has ended (the program may be ending by then).
  bool Upgrading() const { return FUpgrading; }

  void MlSkinButton1Click();  // "开始升级"
  void MlSkinButton2Click();  // "取消"
  void Timer1Timer();
  void ftpFileTransferProgress(std::int32_t maxBlocks, std::int32_t okBlocks);
  void UpgradeCheckModule(const std::string& moduleType, const std::string& moduleName,
                          const std::string& newVersion);
  void UpgradeUpgradeComplete();
  void UpgradeUpgradeFail(const std::string& failReason);
  void UpgradeBeforeRestart();
  void UpgradeReplaceSelfFail(const std::string& failReason);

  QLabel* nclbl1 = nullptr;  // the title band's text
  TSkinImageButton* mlsknsystmbtn1 = nullptr;
  QWidget* ClientArea = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QLabel* lbl1 = nullptr;
  QProgressBar* ProgressBar2 = nullptr;
  TSkinButton* MlSkinButton1 = nullptr;
  TSkinButton* MlSkinButton2 = nullptr;
  QTimer* Timer1 = nullptr;
  std::unique_ptr<TKvUpgrade> Upgrade;
  std::unique_ptr<TFileTransfer> ftp;

  bool NewVersionFound = false;
  QString ServerVersion;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void FormShow();
  void BuildEngine();
  // The module's record in the list of the running check.
  TModuleRecord Module(const std::string& moduleName) const;
  // Why a newer module is refused before its download (a trusted key wants a signed digest);
  // empty when it may be fetched.
  QString Refusal(const TModuleRecord& module) const;
  void Refuse(const QString& reason);
  // Downloads the module into a private folder and checks it there; the local file, or empty.
  QString Fetch(const TModuleRecord& module, const QString& folder);
  void DownloadFailed(const QString& reason);
  void Log(const QString& text);
  void LogRow(const QString& text);

  Tfrm_main& FMain;
  bool FUpgrading = false;
  // Progress from the transfer's workers, shown by the main thread.
  std::atomic<std::int32_t> FMaxBlocks = 0, FOkBlocks = 0;
  std::atomic<bool> FProgressPosted = false;
};

}  // namespace ferrolin
