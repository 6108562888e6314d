// Tfrm_main: the main window. A captionless 994 × 640 window with the header of six picture tabs,
// the title, slogan, telephone, the online-service link and five picture buttons, and below it the
// embedded browser wb1 with the client's browser policy. It lives in the tray: closing or
// minimising only hides it; the tray menu brings it back or exits (ExitClient).
//
// The middleware session is a component of its own (TClientSession), which the window owns and
// whose signals it shows: notices as the popup, a newer version as a toast and a hidden upgrade.
//
// The handlers carry the names the rest of the client and its tests use; they are public so the
// tray, the single-instance channel and tests can drive them exactly as the window does.
//
// Thread contract: main thread only.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "client/Chromium.h"
#include "client/ClientContext.h"
#include "client/Product.h"
#include "client/SkinControls.h"

namespace ferrolin {

class TClientSession;
class TForm3;
class Tfrm_upgrade;

class Tfrm_main : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 994;
  static constexpr int kClientHeight = 640;
  static constexpr int kHeaderHeight = 123;
  // The id of the context-menu entry that stops and reloads the page.
  static constexpr int kReloadCommandId = 0;

  // Creates the window and runs FormCreate for the program in `appDir` (with trailing "/").
  explicit Tfrm_main(const QString& appDir);
  ~Tfrm_main() override;

  // The single-instance message: a "show" text makes the window visible, anything else is ignored.
  void WMCopyData(quint32 dwData, const QByteArray& data);

  // Tabs and header.
  void mlsknpgcntrl1Change();
  void mlsknpgcntrl1MouseDown(Qt::MouseButton button, QPoint globalPos);
  void MlSkinImageButton1Click();
  void MlSkinImageButton2Click();
  void MlSkinImageButton3Click();
  void MlSkinImageButton4Click();
  void MlSkinImageButton5Click();
  void MlURLButton3Click();
  // Tray.
  void TrayIcon1Click();
  void N1Click();
  void N3Click();
  void N5Click();
  // The shutdown sequence: marks the computer offline, closes the session, releases the browser,
  // cleans the caches and ends the message loop. Every step runs even when one before it failed.
  // The session's steps continue on the loop; a request while they run adds nothing.
  void ExitClient();

  // The session found a newer published version: a toast says so, then a hidden upgrade starts.
  void SessionNewVersion(const QString& version);
  // An upgrade window of its own runs the upgrade, unless one is upgrading already.
  void StartHiddenUpgrade();
  // The upgrade engine has done its part: a toast says the program restarts, then the window goes.
  void UpgradeCompleted();

  // Browser policy.
  bool IsMainBrowserFrame(const TChromium* browser) const;
  void NavigateWithStop(const QString& address);
  void wb1LoadStart(TChromium* browser, const QUrl& url);
  void wb1LoadEnd(TChromium* browser, const QUrl& url);
  void wb1LoadError(TChromium* browser, const QUrl& url, const QString& errorText);
  void wb1BeforeContextMenu(TChromium* browser, TContextMenuModel& model);
  void wb1ContextMenuCommand(TChromium* browser, int commandId);
  void wb1BeforeDownload(TChromium* browser, TDownloadItem& item);
  void wb1BeforePopup(TChromium* browser, const QUrl& target);
  void wb1BeforeResourceLoad(TChromium* browser, TResourceRequest& request);

  QString OfflinePage() const { return Context.AppDir + QStringLiteral("404.html"); }
  QString TabPage(int index) const;

  // Components, named as on the form.
  TSkinPageControl* mlsknpgcntrl1 = nullptr;
  QWidget* MlSkinPanel3 = nullptr;
  TSkinLabel* MlSkinLabel1 = nullptr;  // title
  TSkinLabel* MlSkinLabel2 = nullptr;  // telephone
  TSkinLabel* MlSkinLabel3 = nullptr;  // slogan
  TSkinUrlButton* MlURLButton3 = nullptr;
  TSkinImageButton* MlSkinImageButton1 = nullptr;
  TSkinImageButton* MlSkinImageButton2 = nullptr;
  TSkinImageButton* MlSkinImageButton3 = nullptr;
  TSkinImageButton* MlSkinImageButton4 = nullptr;
  TSkinImageButton* MlSkinImageButton5 = nullptr;
  QPointer<TChromium> wb1;
  QSystemTrayIcon* TrayIcon1 = nullptr;
  QMenu* pm1 = nullptr;
  QAction *N1 = nullptr, *N4 = nullptr, *N2 = nullptr, *N5 = nullptr, *N6 = nullptr, *N3 = nullptr;
  QPointer<TForm3> Form3;  // the header drop-down while it is open
  bool BrowserLoading = false;
  // Whether the tray's "显示主界面" showed the window (the first show's page is not loaded then).
  bool ShownFromTray = false;
  // What the client knows of its installation, for every part of it (FormCreate fills it).
  TClientContext Context;

  // The middleware session: connection, sign-in, notices, version check (ClientSession.h).
  TClientSession* Session = nullptr;
  QPointer<Tfrm_upgrade> UpgradeWindow;  // the current upgrade window

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void BuildHeader();
  void BuildBrowser();
  void BuildTray();
  void BuildSession(const TServerSettings& server);
  void FormCreate(const QString& appDir);
  void FormShow();
  // Lets the user move the captionless window from any bare part of the header.
  void StartWindowDrag(QPoint globalPos);
  // Makes a new current upgrade window; the previous one goes unless it is upgrading.
  Tfrm_upgrade* NewUpgradeWindow();
  // The exit's end, once the session is closed: the browser, the caches, the loop.
  void ExitClosed();

  QPixmap FBackground;
};

}  // namespace ferrolin
