// Tfrm_upgrade: the upgrade window. It runs the upgrade engine on the node's module list, compares
// each module's version with the client's, downloads a newer program into the temporary folder,
// checks it, and hands it to the engine, which ends the client, replaces the program file and
// starts it again. Each outcome goes into the memo and, as a row, into the node's upgrade log.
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

namespace ferrolin {

class TFileTransfer;
class TKvUpgrade;
class TSkinButton;
class TSkinImageButton;
class Tfrm_main;

// A published version text as a number: digits with a "." whatever the user's locale; nothing
// when the text is not such a finite decimal number (a sign, an exponent, "inf", "nan").
std::optional<double> VersionNumber(const QString& text);
// Whether `text` names a version above the client's own; a text that is no number is not newer.
bool IsNewerVersion(const QString& text);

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
  // The downloaded program, checked against what the module list says of it; empty when fine.
  QString CheckDownload(const std::string& moduleName, const QString& localFile) const;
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
