/*
 * Builds and runs the client's main window. The constructor's FormCreate fills the shared Context
 * from confing.ini and the machine, then builds the header, browser, tray and session in that
 * order, and only then starts the session. Header tabs and buttons lead into NavigateWithStop or
 * into outside opens. The browser callbacks apply the offline page, error page, menu, download and
 * popup rules, with BrowserLoading following the main frame's load. Closing and minimising only
 * hide the window; ExitClient has the session close, after which ExitClosed drops the browser,
 * cleans the caches and quits the loop.
 */
#include "client/MainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QFile>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "client/Cleanup.h"
#include "client/ClientSession.h"
#include "client/ComputerCode.h"
#include "client/DropDownForm.h"
#include "client/ExitStep.h"
#include "client/MsgForm.h"
#include "client/ProgramFolder.h"
#include "client/ShowMsgForm.h"
#include "client/UpgradeForm.h"
#include "client/WebAddress.h"
#include "middleware/session/UserConnection.h"
#include "platform/Connectivity.h"
#include "platform/MessageLoop.h"
#include "platform/ShellOpen.h"

namespace ferrolin {
namespace {

// Each of the session's exit steps has a limit of its own; this bounds their sum, should the
// window go before the loop finished them.
constexpr std::chrono::seconds kExitLimit{10};

const QString kOfflineToast = QStringLiteral("请检查网络是否连接！");
const QString kReloadLabel = QStringLiteral("重新加载(&R)...");
const QString kViewSourcePrefix = QStringLiteral("查看源代码");
// Matched against the lowercased popup address; a match goes to RunHidden instead of into the
// embedded browser.
const QString kChatProtocol = QStringLiteral("tencent://message/?uin");
const QString kRouteToken =
    QStringLiteral("/Api/moravel_route/token/a4c19e7b3d52f0866be0d1c7394f25ab");

// A header text: white, and growing to the left of `home` (as far as `leftLimit`) when it is
// longer. Presses fall through to the header, which drags the window.
TSkinLabel* HeaderLabel(QRect home, int leftLimit, Qt::Alignment alignment, int pixelSize,
                        QWidget* parent) {
  auto* label = new TSkinLabel(home, leftLimit, alignment, parent);
  label->setFont(skin::YaHei(pixelSize));
  skin::SetTextColor(label, Qt::white);
  return label;
}

// Sizes the label by the pixmap's device-independent size, so a high-DPI picture keeps its layout
// size. Mouse transparency lets presses on it reach the header below, which starts the window
// drag.
QLabel* Picture(const QPixmap& pixmap, QPoint at, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(pixmap);
  label->setGeometry(QRect(at, pixmap.deviceIndependentSize().toSize()));
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

// Reads the page from resources and puts the failed address, fully encoded and HTML-escaped, in
// place of its {{address}} placeholder. If the resource cannot be opened, the result is an empty
// string.
QString PortalDownPage(const QUrl& failed) {
  QFile file(QStringLiteral(":/client/portal-down.html"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll())
      .replace(QStringLiteral("{{address}}"), failed.toString(QUrl::FullyEncoded).toHtmlEscaped());
}

// While a window drag runs without the window manager's help, moves the window with the pointer.
class TManualDrag final : public QObject {
 public:
  // The offset is the pointer's distance from the window's corner. For example, a pointer at (500,
  // 300) over a window at (400, 250) gives (100, 50). The filter sits on the whole application, so
  // moves are seen wherever the pointer goes.
  TManualDrag(QWidget* window, QPoint globalPos)
      : QObject(window), FWindow(window), FOffset(globalPos - window->pos()) {
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseMove) {
      // Keeps the grab offset constant: with offset (100, 50), a pointer at (600, 320) puts the
      // window at (500, 270).
      FWindow->move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - FOffset);
    } else if (event->type() == QEvent::MouseButtonRelease) {
      // The object is parented to the window, so it goes with the window too; deleteLater also
      // ends the application-wide filter after the release.
      deleteLater();
    }
    // Never consumes an event, so the dragged-over widgets still receive their moves and the
    // release.
    return false;
  }

 private:
  QWidget* FWindow;
  QPoint FOffset;
};

}  // namespace

Tfrm_main::Tfrm_main(const QString& appDir) {
  setWindowTitle(ProductName);
  setWindowIcon(skin::AppIcon());
  // Frameless, so StartWindowDrag and the header's own buttons stand in for the missing caption.
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  skin::UseSkinToolTips();
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(12);
  setFont(font);
  FBackground = skin::HeaderBackground(kClientWidth, kHeaderHeight);
  // FormCreate needs FBackground set and the fonts applied before the header is built.
  FormCreate(appDir);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centres the window in the primary screen's work area; without a primary screen the window
    // stays where Qt placed it.
    move(screen->availableGeometry().center() - rect().center());
  }
}

Tfrm_main::~Tfrm_main() {
  // The loop may have ended before the exit did (an upgrade's restart ends it at once, a test
  // destroys the window): the exit's steps finish here, on what is left of the loop.
  ExitClient();
  // Waits at most kExitLimit for the session to report Closed, running the loop meanwhile so the
  // session's steps can progress.
  MessageLoop::Current()->WaitFor(kExitLimit, [this] { return Session->Closed(); });
  // UpgradeWindow is a QPointer, so this is a no-op when the window is already gone.
  delete UpgradeWindow.data();
  // Before the context it refers to.
  delete Session;
}

void Tfrm_main::FormCreate(const QString& appDir) {
  Context.AppDir = appDir;
  Context.ComputerCode = ReadComputerCode();
  // Read once here for hosts and server settings. Context.SettingsFile opens the same file again
  // for the info section and the write below.
  const TIniFile settings((appDir + QStringLiteral("confing.ini")).toStdString());
  Context.Hosts = ReadHosts(settings);
  // Runs after Hosts is filled, since the page addresses are built on it.
  Context.SetPortalPages();
  Context.SettingsFile =
      std::make_unique<TIniFile>((Context.AppDir + QStringLiteral("confing.ini")).toStdString());

  BuildHeader();
  BuildBrowser();
  BuildTray();
  // The session is built last because it takes the finished Context, and the tray and header must
  // exist before its signals can show anything.
  BuildSession(ReadServerSettings(settings));
  const auto read = [this](const char* key, const QString& def) {
    return QString::fromStdString(Context.SettingsFile->ReadString("info", key, def.toStdString()));
  };
  // The labels exist only after BuildHeader, so captions are applied here. Missing keys fall back
  // to the given defaults; the service number defaults to empty.
  MlSkinLabel1->SetCaption(read("title", ProductName));
  MlSkinLabel2->SetCaption(read("tel", QStringLiteral("400-820-5880")));
  MlURLButton3->Hint = read("qq", QString());
  MlSkinLabel3->SetCaption(read("hints", QStringLiteral("货代一天，从这里开始！")));
  Context.InstallType = read("installtype", QString());
  // Rewrites installtime with today's date in the locale's short format on every start.
  Context.SettingsFile->WriteString(
      "info", "installtime",
      QLocale().toString(QDate::currentDate(), QLocale::ShortFormat).toStdString());

  // Clears the caches before the browser loads any page, in the StartUp order.
  TCacheCleanup(Context.AppDir.toStdString(), TChromiumRuntime::Settings().CachePath.toStdString())
      .Run(TCleanupOrder::StartUp);
  ShownFromTray = false;
  Context.TgId = ReadTgId();
  // Started only after TgId is read, so the session sees the whole Context.
  Session->Start();
  BrowserLoading = false;
  ReportUnwritableProgramFolder(Context.AppDir);
}

void Tfrm_main::BuildSession(const TServerSettings& server) {
  Session = new TClientSession(Context, server, this);
  Session->UpgradeUnderWay = [this] { return UpgradeWindow && UpgradeWindow->Upgrading(); };
  connect(Session, &TClientSession::noticeArrived, this,
          [](const TNotice& notice) { ShowPushedNotice(notice); });
  connect(Session, &TClientSession::newVersion, this, &Tfrm_main::SessionNewVersion);
}

void Tfrm_main::BuildHeader() {
  mlsknpgcntrl1 = new TSkinPageControl(
      {QStringLiteral("   首页"), QStringLiteral("运价查询"), QStringLiteral("直客雷达"),
       QStringLiteral("全球资源"), QStringLiteral("实用工具"), QStringLiteral("会员中心")},
      this);
  mlsknpgcntrl1->setGeometry(0, 0, kClientWidth, kHeaderHeight);
  connect(mlsknpgcntrl1, &TSkinPageControl::Change, this, &Tfrm_main::mlsknpgcntrl1Change);
  connect(mlsknpgcntrl1, &TSkinPageControl::MouseDown, this, &Tfrm_main::mlsknpgcntrl1MouseDown);

  MlSkinPanel3 = new QWidget(this);
  // The panel spans x 660 to 994, flush with the right edge at kClientWidth. Its top at -3 lifts
  // the buttons three pixels into the edge.
  MlSkinPanel3->setGeometry(660, -3, 334, 120);
  MlSkinPanel3->setAttribute(Qt::WA_TranslucentBackground);
  // Longer texts from confing.ini grow to the left over the panel's empty part; the title stops
  // short of the activity button at 171, with the logo moving along.
  MlSkinLabel1 =
      HeaderLabel({88, 8, 80, 20}, 28, Qt::AlignLeft | Qt::AlignVCenter, 15, MlSkinPanel3);
  MlSkinLabel1->SetCompanion(Picture(skin::Logo(), {60, 5}, MlSkinPanel3));
  MlSkinLabel3 =
      HeaderLabel({96, 47, 234, 19}, 0, Qt::AlignRight | Qt::AlignVCenter, 13, MlSkinPanel3);

  // The contact row sits at (115, 79); the telephone lies on the panel itself so it can grow left.
  auto* contact = new QWidget(MlSkinPanel3);
  contact->setGeometry(115, 79, 215, 25);
  // Offsets from the contact row's origin (115, 79) give (154, 84). The label sits where the row
  // would place it but belongs to the panel, so it can grow left beyond the row.
  MlSkinLabel2 = HeaderLabel({115 + 39, 79 + 5, 92, 16}, 27, Qt::AlignCenter, 12, MlSkinPanel3);
  MlSkinLabel2->SetCompanion(Picture(skin::PhonePicture(), {115 + 12, 79 + 1}, MlSkinPanel3));
  Picture(skin::ChatPicture(), {135, 1}, contact);
  MlURLButton3 = new TSkinUrlButton(QStringLiteral("在线客服"), contact);
  MlURLButton3->setGeometry(165, 5, 48, 17);
  MlURLButton3->setFont(skin::YaHei(12));
  skin::SetTextColor(MlURLButton3, Qt::white);
  connect(MlURLButton3, &TSkinUrlButton::Clicked, this, &Tfrm_main::MlURLButton3Click);

  const auto button = [this](skin::TButtonFace face, QRect geometry, const QString& tip,
                             void (Tfrm_main::*click)()) {
    auto* b = new TSkinImageButton(face, MlSkinPanel3);
    b->setGeometry(geometry);
    b->setToolTip(tip);
    connect(b, &QAbstractButton::clicked, this, click);
    return b;
  };
  // Right to left: close at 304 ends at 333, within the panel's 334 width, with minimise, menu,
  // forum and activity each 31 pixels further left.
  MlSkinImageButton1 = button(skin::TButtonFace::Close, {304, 4, 29, 29}, QStringLiteral("关闭"),
                              &Tfrm_main::MlSkinImageButton1Click);
  MlSkinImageButton2 = button(skin::TButtonFace::Minimise, {273, 4, 29, 29},
                              QStringLiteral("最小化"), &Tfrm_main::MlSkinImageButton2Click);
  MlSkinImageButton3 = button(skin::TButtonFace::Menu, {242, 5, 29, 29}, QStringLiteral("菜单"),
                              &Tfrm_main::MlSkinImageButton3Click);
  MlSkinImageButton4 = button(skin::TButtonFace::Forum, {211, 5, 29, 29}, QStringLiteral("论坛"),
                              &Tfrm_main::MlSkinImageButton4Click);
  MlSkinImageButton5 = button(skin::TButtonFace::Activity, {171, 4, 29, 39},
                              QStringLiteral("会员活动"), &Tfrm_main::MlSkinImageButton5Click);
}

void Tfrm_main::BuildBrowser() {
  wb1 = new TChromium(this);
  // The browser fills everything under the header: 640 − 123 = 517 pixels high.
  wb1->setGeometry(0, kHeaderHeight, kClientWidth, kClientHeight - kHeaderHeight);
  wb1->OnLoadStart = [this](TChromium* b, const QUrl& url) { wb1LoadStart(b, url); };
  wb1->OnLoadEnd = [this](TChromium* b, const QUrl& url) { wb1LoadEnd(b, url); };
  wb1->OnLoadError = [this](TChromium* b, const QUrl& url, const QString& text) {
    wb1LoadError(b, url, text);
  };
  wb1->OnBeforeContextMenu = [this](TChromium* b, TContextMenuModel& m) {
    wb1BeforeContextMenu(b, m);
  };
  wb1->OnContextMenuCommand = [this](TChromium* b, int id) { wb1ContextMenuCommand(b, id); };
  wb1->OnBeforeDownload = [this](TChromium* b, TDownloadItem& item) { wb1BeforeDownload(b, item); };
  wb1->OnBeforePopup = [this](TChromium* b, const QUrl& target) { wb1BeforePopup(b, target); };
  wb1->OnBeforeResourceLoad = [this](TChromium* b, TResourceRequest& r) {
    wb1BeforeResourceLoad(b, r);
  };
}

void Tfrm_main::BuildTray() {
  pm1 = new QMenu(this);
  N1 = pm1->addAction(QStringLiteral("显示主界面"), this, &Tfrm_main::N1Click);
  N4 = pm1->addAction(QStringLiteral("查看历史快讯"));
  // Built but hidden, like N5 below; none of the code shown here makes either one visible.
  N4->setVisible(false);
  N2 = pm1->addSeparator();
  N5 = pm1->addAction(QStringLiteral("软件升级"), this, &Tfrm_main::N5Click);
  N5->setVisible(false);
  N6 = pm1->addSeparator();
  N3 = pm1->addAction(QStringLiteral("退出"), this, &Tfrm_main::N3Click);

  TrayIcon1 = new QSystemTrayIcon(skin::AppIcon(), this);
  TrayIcon1->setToolTip(ProductName);
  TrayIcon1->setContextMenu(pm1);
  connect(TrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a click or double click restores the window; a right click is left to the
            // context menu.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              TrayIcon1Click();
            }
          });
  TrayIcon1->show();
}

void Tfrm_main::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs once the window is up, as the show handler does, outside Qt's own show processing.
  if (!event->spontaneous()) QTimer::singleShot(0, this, &Tfrm_main::FormShow);
}

void Tfrm_main::FormShow() {
  // Only FormCreate clears this flag and N1Click sets it. After the first tray show, later shows
  // keep the current page instead of loading the home page.
  if (ShownFromTray) return;
  if (IsInternetConnected()) {
    if (wb1) wb1->Load(Context.UrlHome);
    mlsknpgcntrl1->SetTabIndex(0);
    return;
  }
  // Offline: the toast shows for kToastTime, then the window hides and the browser gets the local
  // offline page.
  ShowToast(kOfflineToast);
  QTimer::singleShot(kToastTime, this, [this] {
    hide();
    if (wb1) wb1->Load(OfflinePage());
    mlsknpgcntrl1->SetTabIndex(0);
  });
}

void Tfrm_main::closeEvent(QCloseEvent* event) {
  // The window never closes on request: it goes to the tray.
  hide();
  event->ignore();
}

void Tfrm_main::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
    // Undoing the minimise first keeps the window's state normal, so the next show brings it back
    // unminimised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    // The hide is deferred to the loop so it runs after this state-change event has been handled.
    QTimer::singleShot(0, this, &QWidget::hide);
  }
}

void Tfrm_main::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, FBackground);
  p.fillRect(0, kHeaderHeight, kClientWidth, kClientHeight - kHeaderHeight, Qt::white);
}

void Tfrm_main::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) StartWindowDrag(event->globalPosition().toPoint());
}

void Tfrm_main::StartWindowDrag(QPoint globalPos) {
  // A control that grabbed the mouse on the press would keep the pointer; releasing it lets the
  // move start.
  QWidget* grabber = QWidget::mouseGrabber();
  if (grabber) grabber->releaseMouse();
  // Tries the window manager's move first; where that is refused, TManualDrag follows the pointer
  // instead.
  if (windowHandle() && windowHandle()->startSystemMove()) return;
  new TManualDrag(this, globalPos);
}

void Tfrm_main::WMCopyData(quint32, const QByteArray& data) {
  // The data is read as little-endian UTF-16. An odd trailing byte is dropped: 9 bytes give 4
  // units.
  std::u16string text(static_cast<size_t>(data.size() / 2), u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                    static_cast<unsigned char>(data[2 * i + 1]) << 8);
  }
  // Cuts at the first null unit. When there is none, find returns npos and min keeps the full
  // length.
  text.resize(std::min(text.size(), text.find(u'\0')));
  // Only the exact text "show", for example the 8 bytes 73 00 68 00 6F 00 77 00, brings the window
  // forward.
  if (text != u"show") return;
  show();
  raise();
  activateWindow();
}

QString Tfrm_main::TabPage(int index) const {
  const QString* pages[] = {&Context.UrlHome,        &Context.UrlFreight,    &Context.UrlRadar,
                            &Context.UrlGlobalAgent, &Context.UrlNavigation, &Context.UrlMember};
  // Indices 0 to 5 follow the six tabs; any other index gives an empty string, which
  // NavigateWithStop ignores.
  return index >= 0 && index < 6 ? *pages[index] : QString();
}

void Tfrm_main::mlsknpgcntrl1Change() {
  const int index = mlsknpgcntrl1->TabIndex();
  if (index >= 0 && index <= 5) NavigateWithStop(TabPage(index));
}

void Tfrm_main::mlsknpgcntrl1MouseDown(Qt::MouseButton button, QPoint globalPos) {
  StartWindowDrag(globalPos);
  // A left press on the header also loads the current tab's page again, even when the tab does not
  // change.
  if (button == Qt::LeftButton) NavigateWithStop(TabPage(mlsknpgcntrl1->TabIndex()));
}

void Tfrm_main::NavigateWithStop(const QString& address) {
  if (!wb1 || !wb1->HasBrowser() || address.isEmpty()) return;
  // Only a main-frame load tracked by wb1LoadStart and wb1LoadEnd is stopped first.
  if (BrowserLoading) wb1->StopLoad();
  wb1->Load(address);
}

void Tfrm_main::MlSkinImageButton1Click() {
  close();
}
void Tfrm_main::MlSkinImageButton2Click() {
  close();
}

void Tfrm_main::MlSkinImageButton3Click() {
  // Each click toggles the button; a click that leaves it unpressed opens no list.
  MlSkinImageButton3->SetPressed(!MlSkinImageButton3->Pressed());
  if (!MlSkinImageButton3->Pressed()) return;
  if (Form3) {
    // Without the disconnect, the old list's destroyed signal would unpress the button the new
    // list belongs to.
    Form3->disconnect(MlSkinImageButton3);  // replaced, not closed: the button stays pressed
    delete Form3.data();
  }
  Form3 = new TForm3(this,
                     {QStringLiteral("http://") + Context.Hosts.Forum + QStringLiteral("/bbs/501/"),
                      QStringLiteral("http://") + Context.Hosts.Product + QStringLiteral("/"),
                      QStringLiteral("http://") + Context.Hosts.Site + QStringLiteral("/")});
  const QRect b = MlSkinImageButton3->geometry();
  QPoint at = mapToGlobal(QPoint(b.left() + MlSkinPanel3->x() + 15, b.top() + b.height() + 1));
  const int screenWidth = screen() ? screen()->geometry().width() : 0;
  // Keeps the list on screen. For example, with a 1920-wide screen, a 200-wide list and x = 1800,
  // the list would end at 2000, so x becomes 1720.
  if (screenWidth < Form3->width() + at.x()) at.setX(screenWidth - Form3->width());
  Form3->move(at);
  // The list closes itself when the mouse leaves it; the button must not stay pressed then.
  TSkinImageButton* menuButton = MlSkinImageButton3;
  connect(Form3, &QObject::destroyed, menuButton, [menuButton] { menuButton->SetPressed(false); });
  Form3->show();
}

void Tfrm_main::MlSkinImageButton4Click() {
  // Opens the forum through the shell, outside the embedded browser.
  ShellOpen((QStringLiteral("http://") + Context.Hosts.Forum + QStringLiteral("/")).toStdString());
}

void Tfrm_main::MlSkinImageButton5Click() {
  NavigateWithStop(QStringLiteral("http://") + Context.Hosts.Portal +
                   QStringLiteral("/brandolv2/pages/member/activity.html"));
}

void Tfrm_main::MlURLButton3Click() {
  const QString number = MlURLButton3->Hint;
  // Hint holds the number read in FormCreate; when it is blank or only spaces, the click does
  // nothing.
  if (number.trimmed().isEmpty()) return;
  RunHidden(QStringLiteral("http://") + Context.Hosts.WebChat +
            QStringLiteral("/cgi/wpa.php?ln=2&uin=") + number);
}

void Tfrm_main::TrayIcon1Click() {
  N1Click();
}

void Tfrm_main::N1Click() {
  // Set before show() so that FormShow, run from showEvent, does not reload the home page.
  ShownFromTray = true;
  show();
  raise();
  activateWindow();
}

void Tfrm_main::N3Click() {
  ExitClient();
}

bool Tfrm_main::IsMainBrowserFrame(const TChromium* browser) const {
  // The engine reports events of the main frame only.
  return browser && wb1 && browser->BrowserId() == wb1->BrowserId();
}

void Tfrm_main::wb1LoadStart(TChromium* browser, const QUrl& url) {
  // Offline, every start other than the offline page itself is sent to that page, and
  // BrowserLoading is left unchanged.
  if (!IsInternetConnected()) {
    // The offline page itself loads without being sent to itself again.
    if (url != QUrl::fromLocalFile(OfflinePage())) {
      // Deferred so the new load starts from the loop rather than inside the engine's callback.
      QTimer::singleShot(0, this, [this] {
        if (wb1) wb1->Load(OfflinePage());
      });
    }
    return;
  }
  // Subframe loads do not change the flag, so NavigateWithStop stops only main loads.
  if (IsMainBrowserFrame(browser)) BrowserLoading = true;
}

void Tfrm_main::wb1LoadEnd(TChromium* browser, const QUrl&) {
  if (IsMainBrowserFrame(browser)) BrowserLoading = false;
}

void Tfrm_main::wb1LoadError(TChromium*, const QUrl& url, const QString&) {
  if (IsInternetConnected()) {
    // The network is up but the portal is not: our page, in the offline page's style, with a way
    // back to the address that failed, instead of the engine's technical one.
    QTimer::singleShot(0, this, [this, url] {
      // The failed url is passed as the base address as well as into the page text.
      if (wb1) wb1->setHtml(PortalDownPage(url), url);
    });
    return;
  }
  QTimer::singleShot(0, this, [this] {
    if (wb1) wb1->Load(QStringLiteral("local://") + OfflinePage());
  });
}

void Tfrm_main::wb1BeforeContextMenu(TChromium*, TContextMenuModel& model) {
  // The last entry is dropped when its first five characters match the prefix, which is exactly
  // five characters long.
  if (model.Count() > 0 && model.Label(model.Count() - 1).left(5) == kViewSourcePrefix) {
    model.RemoveAt(model.Count() - 1);
  }
  // The reload entry is always added at position 2, whether or not an entry was removed.
  model.InsertItemAt(2, kReloadCommandId, kReloadLabel);
}

void Tfrm_main::wb1ContextMenuCommand(TChromium* browser, int commandId) {
  if (commandId != kReloadCommandId || !browser) return;
  // Stopping first cancels any load in progress before the reload starts.
  browser->StopLoad();
  browser->ReloadPage();
}

void Tfrm_main::wb1BeforeDownload(TChromium*, TDownloadItem& item) {
  // Downloads go into the program folder under the name the engine suggests.
  item.Continue(Context.AppDir + item.SuggestedName(), true);
}

void Tfrm_main::wb1BeforePopup(TChromium*, const QUrl& target) {
  const QString address = target.toString();
  // The address is lowercased before the match, so the protocol's case does not matter.
  if (address.toLower().contains(kChatProtocol)) {
    RunHidden(address);
  } else if (address == QStringLiteral("http://") + Context.Hosts.Route + kRouteToken) {
    // The routing service's own window is not wanted.
  } else if (wb1) {
    // Any other popup replaces the current page in the one embedded browser instead of opening a
    // window.
    wb1->Load(address);
  }
}

void Tfrm_main::wb1BeforeResourceLoad(TChromium*, TResourceRequest& request) {
  // Read-only requests cannot take headers and are passed through unchanged.
  if (request.IsReadOnly()) return;
  request.AppendHeader("Accept-Language", "zh-CN");
}

void Tfrm_main::SessionNewVersion(const QString&) {
  ShowToast(QStringLiteral("检测到新版本，即将开始下载更新..."));
  QTimer::singleShot(kToastTime, this, [this] {
    // The toast is hidden before the hidden upgrade starts, so nothing of it stays on screen.
    if (ToastWindow()) ToastWindow()->hide();
    StartHiddenUpgrade();
  });
}

Tfrm_upgrade* Tfrm_main::NewUpgradeWindow() {
  // A window that is still upgrading is kept, running on; it only stops being the current one.
  if (UpgradeWindow && !UpgradeWindow->Upgrading()) UpgradeWindow->deleteLater();
  TUpgradeController* controller = Session->NewUpgradeController();
  connect(controller, &TUpgradeController::completed, this, &Tfrm_main::UpgradeCompleted);
  // A restart request takes the same path as the tray's exit.
  connect(controller, &TUpgradeController::restartRequested, this, &Tfrm_main::N3Click);
  UpgradeWindow = new Tfrm_upgrade(controller);
  return UpgradeWindow;
}

void Tfrm_main::UpgradeCompleted() {
  ShowToast(QStringLiteral("升级处理完成,正在重新启动软件。"));
  QTimer::singleShot(kToastTime, this, &QWidget::hide);
}

void Tfrm_main::StartHiddenUpgrade() {
  // No upgrade starts without a connected user connection, or while the session is closing.
  if (!Session->userconn->Connected() || Session->Closing()) return;
  if (UpgradeWindow && UpgradeWindow->Upgrading()) return;
  Tfrm_upgrade* window = NewUpgradeWindow();
  window->hide();
  // The window stays hidden; its timer drives the upgrade.
  window->Timer1->start();
}

void Tfrm_main::N5Click() {
  // While an upgrade runs, its window is the one to look at.
  Tfrm_upgrade* window =
      UpgradeWindow && UpgradeWindow->Upgrading() ? UpgradeWindow.data() : NewUpgradeWindow();
  window->show();
  window->raise();
}

void Tfrm_main::ExitClient() {
  // The session's steps go on on the loop: a second request meanwhile finds them under way.
  Session->Close([this] { ExitClosed(); });
}

void Tfrm_main::ExitClosed() {
  // Stops any load before the browser is deleted. wb1 is a QPointer, so it reads as null
  // afterwards and a second pass returns early.
  ExitStep("browser", [this] {
    if (!wb1) return;
    if (wb1->IsLoading()) wb1->StopLoad();
    delete wb1.data();
  });
  ExitStep("cleanup", [this] {
    // Runs after the browser is gone, in the Exit order.
    TCacheCleanup(Context.AppDir.toStdString(),
                  TChromiumRuntime::Settings().CachePath.toStdString())
        .Run(TCleanupOrder::Exit);
  });
  // Quitting the loop comes last, after both steps have run.
  MessageLoop::Current()->Quit();
}

}  // namespace ferrolin
