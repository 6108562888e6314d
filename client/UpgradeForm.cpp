#include "client/UpgradeForm.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <cmath>
#include <exception>
#include <mutex>

#include "client/ClientSession.h"
#include "client/MachineFacts.h"
#include "client/MainForm.h"
#include "client/Product.h"
#include "client/ShowMsgForm.h"
#include "client/Skin.h"
#include "client/SkinControls.h"
#include "client/Telemetry.h"
#include "middleware/services/FileTransfer.h"
#include "middleware/services/HandOver.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin {
namespace {

QLabel* TextLabel(QWidget* parent, const QString& text, QRect geometry, const QFont& font,
                  const char* color) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(geometry);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  return label;
}

std::mutex g_rolledBackMutex;
QString g_rolledBackVersion;

QString UpdateLogStatement(const QString& computerCode, const QString& text) {
  return QStringLiteral("insert into Table_updatelog(computer_code,errtxt) values(") +
         Q(computerCode) + QLatin1Char(',') + Q(text) + QLatin1Char(')');
}

// The running program's file name, without its folder.
QString ProgramFileName() {
  return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

}  // namespace

std::optional<double> VersionNumber(const QString& text) {
  // Digits with at most one "." between or before them: no sign, exponent, "inf" or "nan", which
  // would make any published text newer than every client.
  static const QRegularExpression decimal(QStringLiteral("^([0-9]+(\\.[0-9]*)?|\\.[0-9]+)$"));
  const QString trimmed = text.trimmed();
  if (!decimal.match(trimmed).hasMatch()) return std::nullopt;
  bool ok = false;
  const double number = QLocale::c().toDouble(trimmed, &ok);
  if (!ok || !std::isfinite(number)) return std::nullopt;
  return number;
}

bool IsNewerVersion(const QString& text) {
  const std::optional<double> number = VersionNumber(text);
  return number && *number > ClientVersion;
}

Tfrm_upgrade::Tfrm_upgrade(Tfrm_main& main)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), FMain(main) {
  setFixedSize(kClientWidth, kBandHeight + kClientHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  QFont bold = skin::YaHei(13);
  bold.setBold(true);
  nclbl1 = TextLabel(this, ProductName, {30, 0, 360, kBandHeight}, bold, "white");
  mlsknsystmbtn1 = new TSkinImageButton(skin::TButtonFace::Close, this);
  mlsknsystmbtn1->setGeometry(kClientWidth - 30, 4, 26, 22);
  connect(mlsknsystmbtn1, &QAbstractButton::clicked, this, &QWidget::close);

  ClientArea = new QWidget(this);
  ClientArea->setGeometry(0, kBandHeight, kClientWidth, kClientHeight);
  Memo1 = new QPlainTextEdit(ClientArea);
  Memo1->setGeometry(0, 0, kClientWidth, 153);
  Memo1->setReadOnly(true);
  Memo1->setFont(skin::YaHei(14));
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  lbl1 = TextLabel(ClientArea, QStringLiteral("下载进度"), {3, 166, 52, 16}, skin::YaHei(12),
                   "#333333");
  ProgressBar2 = new QProgressBar(ClientArea);
  ProgressBar2->setGeometry(57, 165, 379, 14);
  ProgressBar2->setTextVisible(false);
  ProgressBar2->setValue(0);
  MlSkinButton1 = new TSkinButton(QStringLiteral("开始升级"), ClientArea);
  MlSkinButton1->setGeometry(94, 186, 141, 29);
  connect(MlSkinButton1, &QAbstractButton::clicked, this, &Tfrm_upgrade::MlSkinButton1Click);
  MlSkinButton2 = new TSkinButton(QStringLiteral("取消"), ClientArea);
  MlSkinButton2->setGeometry(296, 188, 73, 29);
  connect(MlSkinButton2, &QAbstractButton::clicked, this, &Tfrm_upgrade::MlSkinButton2Click);

  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &Tfrm_upgrade::Timer1Timer);
  BuildEngine();
}

Tfrm_upgrade::~Tfrm_upgrade() = default;

void Tfrm_upgrade::BuildEngine() {
  TUserConnection* connection = FMain.Session->userconn.get();
  Upgrade = std::make_unique<TKvUpgrade>();
  Upgrade->SetUserConn(connection);
  Upgrade->SetTargetNodeId("china");
  Upgrade->SetConfigFile(u"upgradefiles\\config.mcf");
  Upgrade->SetReleaseKey(TrustedReleaseKey(*FMain.Context.SettingsFile).toStdString());
  if (Upgrade->ReleaseKey().empty()) {
    static std::once_flag said;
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
  ftp->SetUserConnection(connection);
  ftp->SetTargetNodeId("china");
  ftp->SetTaskTimeout(30);
  ftp->SetThreadCount(4);
  ftp->SetBlockSize(8192);
  ftp->SetCompressBlock(false);
  ftp->OnFileTransferProgress = [this](std::int32_t maxBlocks, std::int32_t okBlocks) {
    ftpFileTransferProgress(maxBlocks, okBlocks);
  };
}

void Tfrm_upgrade::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void Tfrm_upgrade::FormShow() {
  const QString title = QString::fromStdString(
      FMain.Context.SettingsFile->ReadString("info", "title", ProductName.toStdString()));
  nclbl1->setText(title);
  setWindowTitle(title);
}

void Tfrm_upgrade::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, skin::NoticeBand(width(), kBandHeight));
  p.fillRect(0, kBandHeight, width(), height() - kBandHeight, QColor(0xf4, 0xf7, 0xfb));
  skin::DrawEdge(p, rect());
}

void Tfrm_upgrade::mousePressEvent(QMouseEvent* event) {
  // The band stands for a caption: dragging it moves the window.
  if (event->button() == Qt::LeftButton && event->position().y() < kBandHeight && windowHandle()) {
    windowHandle()->startSystemMove();
  }
}

void Tfrm_upgrade::MlSkinButton1Click() {
  if (FUpgrading) return;
  FUpgrading = true;
  MlSkinButton1->setEnabled(false);
  Upgrade->CheckUpgrade();
  FUpgrading = false;
}

void Tfrm_upgrade::MlSkinButton2Click() {
  close();
}

void Tfrm_upgrade::Timer1Timer() {
  Timer1->stop();
  MlSkinButton1Click();
}

void Tfrm_upgrade::ftpFileTransferProgress(std::int32_t maxBlocks, std::int32_t okBlocks) {
  FMaxBlocks = maxBlocks;
  FOkBlocks = okBlocks;
  if (FProgressPosted.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        FProgressPosted = false;
        ProgressBar2->setMaximum(FMaxBlocks);
        ProgressBar2->setValue(FOkBlocks);
      },
      Qt::QueuedConnection);
}

void Tfrm_upgrade::UpgradeCheckModule(const std::string&, const std::string& moduleName,
                                      const std::string& newVersion) {
  ServerVersion = QString::fromStdString(newVersion);
  Log(QStringLiteral("当前客户端程序版本：") + QLocale().toString(ClientVersion, 'f', 1));
  Log(QStringLiteral("服务端程序版本：") + ServerVersion);
  const TModuleRecord module = Module(moduleName);
  if (!IsNewerVersion(ServerVersion)) {
    Log(QStringLiteral("当前客户端程序已是最新，无需升级."));
    // A signed release below ours is an old one replayed: that is worth a row.
    const std::optional<double> number = VersionNumber(ServerVersion);
    if (!Upgrade->ReleaseKey().empty() && number && *number < ClientVersion) {
      Refuse(QStringLiteral("拒绝升级：已签名的版本") + ServerVersion +
             QStringLiteral("低于当前版本") + QLocale::c().toString(ClientVersion));
    }
    if (NewVersionFound) close();
    return;
  }
  if (const QString refusal = Refusal(module); !refusal.isEmpty()) return Refuse(refusal);
  NewVersionFound = true;
  Log(QStringLiteral("检测到服务端存在新版本，开始下载文件..."));
  MlSkinButton1->setEnabled(false);
  // A folder only this user can enter, under a name nobody can take first; gone with the download.
  const QTemporaryDir folder(GetTempFolder() + QStringLiteral("ferrolin-upgrade-XXXXXX"));
  if (!folder.isValid()) return DownloadFailed(QStringLiteral("无法创建私有下载文件夹"));
  const QString localFile = Fetch(module, folder.path());
  if (localFile.isEmpty()) return;
  Log(QStringLiteral("下载文件成功！开始覆盖自身处理..."));
  DelayMs(2000);
  hide();
  Upgrade->ReplaceSelfAndRestart(localFile.toStdString(), module.Sha256, newVersion);
}

TModuleRecord Tfrm_upgrade::Module(const std::string& moduleName) const {
  for (const TModuleRecord& module : Upgrade->Modules()) {
    if (module.FileName == moduleName) return module;
  }
  return {};
}

QString Tfrm_upgrade::Refusal(const TModuleRecord& module) const {
  if (!Upgrade->ReleaseKey().empty() && module.Sha256.empty()) {
    return QStringLiteral("拒绝升级：已签名的模块列表没有该程序的SHA-256");
  }
  return {};
}

void Tfrm_upgrade::Refuse(const QString& reason) {
  Log(reason);
  LogRow(reason);
  NewVersionFound = false;
  MlSkinButton1->setEnabled(true);
}

QString Tfrm_upgrade::Fetch(const TModuleRecord& module, const QString& folder) {
  const QString localFile = folder + QLatin1Char('/') + ProgramFileName();
  if (!ftp->DownloadFile(QString::fromStdString(module.FileName).toStdU16String(),
                         localFile.toStdString(), 0)) {
    std::string code, text;
    ftp->TakeLastError(code, text);
    FMain.Context.ClientErrorCode = QString::fromStdString(code);
    FMain.Context.ClientErrorText = QString::fromStdString(text);
    DownloadFailed(FMain.Context.ClientErrorText);
    return {};
  }
  std::string error;
  if (!VerifyModuleFile(localFile.toStdString(), module.Sha256, error)) {
    DownloadFailed(QString::fromStdString(error));
    return {};
  }
  return localFile;
}

void Tfrm_upgrade::DownloadFailed(const QString& reason) {
  const QString text = QStringLiteral("下载文件失败，原因：") + reason;
  Log(text);
  LogRow(text);
  NewVersionFound = false;
}

void Tfrm_upgrade::UpgradeUpgradeComplete() {
  if (!NewVersionFound) return;
  Log(QStringLiteral("升级处理完成！"));
  ShowToast(QStringLiteral("升级处理完成,正在重新启动软件。"));
  DelayMs(2000);
  FMain.hide();
}

void Tfrm_upgrade::UpgradeUpgradeFail(const std::string& failReason) {
  const QString text =
      QStringLiteral("升级处理失败！失败原因：") + QString::fromStdString(failReason);
  Log(text);
  LogRow(text);
  MlSkinButton1->setEnabled(true);
}

void Tfrm_upgrade::UpgradeReplaceSelfFail(const std::string& failReason) {
  const QString text =
      QStringLiteral("替换本程序失败啦！错误原因=") + QString::fromStdString(failReason);
  Log(text);
  LogRow(text);
  NewVersionFound = false;
  MlSkinButton1->setEnabled(true);
}

// The success is logged by the new program once it has signed in; this one only ends.
void Tfrm_upgrade::UpgradeBeforeRestart() {
  FMain.N3Click();
}

void Tfrm_upgrade::Log(const QString& text) {
  Memo1->appendPlainText(text);
}

void Tfrm_upgrade::LogRow(const QString& text) {
  QString error;
  FMain.Session->Telemetry->ExecRemoteSql(UpdateLogStatement(FMain.Context.ComputerCode, text),
                                          error);
}

QString TrustedReleaseKey(const TIniFile& settings) {
  const QString builtIn = QStringLiteral(FERROLIN_RELEASE_KEY);
  if (!builtIn.isEmpty()) return builtIn;
  return QString::fromStdString(settings.ReadString("update", "release_key", "")).trimmed();
}

void ReportUpgradeOutcome(TTelemetry& telemetry, const TClientContext& context) {
  QString error;
  if (StartedByHandOver()) {
    telemetry.ExecRemoteSql(
        QStringLiteral("update Table_installation set update_time=getdate(),xzver=") +
            Q(QLocale::c().toString(ClientVersion)) + QStringLiteral(" where computer_code=") +
            Q(context.ComputerCode),
        error);
    telemetry.ExecRemoteSql(UpdateLogStatement(context.ComputerCode, QStringLiteral("升级成功！")),
                            error);
    HandOverSignedIn();
  }
  if (const std::optional<TRollback> rollback = TakeRollback()) {
    const QString version = QString::fromStdString(rollback->Version);
    {
      const std::lock_guard lock(g_rolledBackMutex);
      g_rolledBackVersion = version;
    }
    telemetry.ExecRemoteSql(
        UpdateLogStatement(context.ComputerCode,
                           QStringLiteral("升级失败！新版本") + version +
                               QStringLiteral("未能正常启动，已恢复旧版本。原因：") +
                               QString::fromStdString(rollback->Reason)),
        error);
  }
}

bool IsRolledBackVersion(const QString& text) {
  const std::lock_guard lock(g_rolledBackMutex);
  return !g_rolledBackVersion.isEmpty() && text.trimmed() == g_rolledBackVersion;
}

}  // namespace ferrolin
