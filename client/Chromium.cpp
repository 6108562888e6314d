#include "client/Chromium.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>

#include "client/Product.h"

namespace ferrolin {
namespace {

TChromiumSettings g_settings;
QWebEngineProfile* g_profile = nullptr;
TSaveDialog g_saveDialog;
int g_lastBrowserId = 0;

QString AskWhereToSave(QWidget* parent, const QString& proposedPath) {
  const TSaveDialog dialog = g_saveDialog;
  if (dialog) return dialog(parent, proposedPath);
  return QFileDialog::getSaveFileName(parent, QString(), proposedPath);
}

// The page never opens windows of its own: new-window requests only raise OnBeforePopup.
class TChromiumPage final : public QWebEnginePage {
 public:
  TChromiumPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

 protected:
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

void UnlessSet(const char* name, const QByteArray& value) {
  if (!qEnvironmentVariableIsSet(name)) qputenv(name, value);
}

}  // namespace

class TChromium::TInterceptor final : public QWebEngineUrlRequestInterceptor {
 public:
  explicit TInterceptor(TChromium* browser) : FBrowser(browser) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (!FBrowser->OnBeforeResourceLoad) return;
    TResourceRequest request(&info);
    FBrowser->OnBeforeResourceLoad(FBrowser, request);
  }

 private:
  TChromium* FBrowser;
};

void TChromiumRuntime::ApplyProcessSettings(const TChromiumSettings& settings) {
  g_settings = settings;
  // Pages are rasterised in software and shown through Qt Quick's software backend, without
  // OpenGL: that keeps Mesa's software renderer and LLVM (some 50 MB) out of the process, and one
  // renderer serves the portal's tabs. The environment may still choose otherwise.
  UnlessSet("QT_QUICK_BACKEND", "software");
  UnlessSet("QT_XCB_GL_INTEGRATION", "none");
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  flags += " --disable-gpu --renderer-process-limit=1";
  flags += " --lang=" + settings.Locale.toLatin1();
  if (settings.LoggingDisabled) flags += " --disable-logging --log-level=3";
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
  // The engine's own helper processes report nothing on the terminal either.
  if (settings.LoggingDisabled && qEnvironmentVariableIsEmpty("QT_LOGGING_RULES")) {
    qputenv("QT_LOGGING_RULES", "qt.webenginecontext=false");
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void TChromiumRuntime::Initialize(const TChromiumSettings& settings) {
  g_settings = settings;
  QDir().mkpath(settings.CachePath);
  g_profile = new QWebEngineProfile(ProductName);
  g_profile->setPersistentStoragePath(settings.CachePath);
  g_profile->setCachePath(settings.CachePath + QStringLiteral("Cache"));
  g_profile->setHttpUserAgent(settings.UserAgent);
  g_profile->setHttpAcceptLanguage(settings.Locale);
  QObject::connect(
      g_profile, &QWebEngineProfile::downloadRequested, [](QWebEngineDownloadRequest* request) {
        auto* browser =
            request->page() ? qobject_cast<TChromium*>(request->page()->parent()) : nullptr;
        if (browser) {
          browser->HandleDownload(request);
        } else {
          request->cancel();
        }
      });
}

void TChromiumRuntime::Shutdown() {
  delete g_profile;
  g_profile = nullptr;
}

QWebEngineProfile* TChromiumRuntime::Profile() {
  return g_profile;
}
const TChromiumSettings& TChromiumRuntime::Settings() {
  return g_settings;
}
void TChromiumRuntime::SetSaveDialog(TSaveDialog dialog) {
  g_saveDialog = std::move(dialog);
}

int TContextMenuModel::Count() const {
  return static_cast<int>(FMenu->actions().size());
}

QString TContextMenuModel::Label(int index) const {
  const auto actions = FMenu->actions();
  return index >= 0 && index < actions.size() ? actions[index]->text() : QString();
}

void TContextMenuModel::RemoveAt(int index) {
  const auto actions = FMenu->actions();
  if (index >= 0 && index < actions.size()) FMenu->removeAction(actions[index]);
}

void TContextMenuModel::InsertItemAt(int index, int commandId, const QString& label) {
  const auto actions = FMenu->actions();
  auto* action = new QAction(label, FMenu);
  QPointer<TChromium> browser = FBrowser;
  QObject::connect(action, &QAction::triggered, FMenu, [browser, commandId] {
    if (browser && browser->OnContextMenuCommand) browser->OnContextMenuCommand(browser, commandId);
  });
  FMenu->insertAction(index >= 0 && index < actions.size() ? actions[index] : nullptr, action);
}

void TResourceRequest::AppendHeader(const QByteArray& name, const QByteArray& value) {
  if (FInfo) FInfo->setHttpHeader(name, value);
}

QString TDownloadItem::SuggestedName() const {
  return FRequest->suggestedFileName();
}

void TDownloadItem::Continue(const QString& path, bool showDialog) {
  QWidget* parent = FRequest->page() ? qobject_cast<QWidget*>(FRequest->page()->parent()) : nullptr;
  const QString target = showDialog ? AskWhereToSave(parent, path) : path;
  if (target.isEmpty()) {
    FRequest->cancel();
    return;
  }
  const QFileInfo info(target);
  FRequest->setDownloadDirectory(info.absolutePath());
  FRequest->setDownloadFileName(info.fileName());
  FRequest->accept();
}

TChromium::TChromium(QWidget* parent)
    : QWebEngineView(parent),
      FBrowserId(++g_lastBrowserId),
      FInterceptor(std::make_unique<TInterceptor>(this)) {
  auto* page = new TChromiumPage(TChromiumRuntime::Profile(), this);
  setPage(page);
  page->setUrlRequestInterceptor(FInterceptor.get());
  LocalizeStandardActions();

  connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus:
        if (info.isErrorPage()) return;
        FLoading = true;
        if (OnLoadStart) OnLoadStart(this, info.url());
        return;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        FLoading = false;
        if (OnLoadError) OnLoadError(this, info.url(), info.errorString());
        break;
      default:
        FLoading = false;
        break;
    }
    if (OnLoadEnd) OnLoadEnd(this, info.url());
  });
  connect(page, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) {
            if (OnBeforePopup) OnBeforePopup(this, request.requestedUrl());
          });
  setUrl(QUrl(QStringLiteral("about:blank")));
}

TChromium::~TChromium() {
  // The page must go before the interceptor it points at.
  delete page();
}

void TChromium::Load(const QString& address) {
  static const QString kLocal = QStringLiteral("local://");
  if (address.startsWith(kLocal, Qt::CaseInsensitive)) {
    setUrl(QUrl::fromLocalFile(address.mid(kLocal.size())));
  } else if (address.startsWith(QLatin1Char('/'))) {
    setUrl(QUrl::fromLocalFile(address));
  } else if (!address.isEmpty()) {
    setUrl(QUrl(address));
  }
}

void TChromium::StopLoad() {
  page()->triggerAction(QWebEnginePage::Stop);
}
void TChromium::ReloadPage() {
  page()->triggerAction(QWebEnginePage::Reload);
}

QMenu* TChromium::BuildContextMenu() {
  // The engine builds its menu for the request of the last right click; without one it is empty.
  QMenu* menu = lastContextMenuRequest() ? createStandardContextMenu() : new QMenu(this);
  TContextMenuModel model(menu, this);
  if (OnBeforeContextMenu) OnBeforeContextMenu(this, model);
  return menu;
}

void TChromium::HandleDownload(QWebEngineDownloadRequest* request) {
  TDownloadItem item(request);
  if (OnBeforeDownload) OnBeforeDownload(this, item);
  if (request->state() == QWebEngineDownloadRequest::DownloadRequested) request->cancel();
}

void TChromium::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = BuildContextMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

// The engine's locale is Chinese, so its own menu entries are too.
void TChromium::LocalizeStandardActions() {
  static const std::pair<QWebEnginePage::WebAction, const char16_t*> kLabels[] = {
      {QWebEnginePage::Back, u"返回(&B)"},
      {QWebEnginePage::Forward, u"前进(&F)"},
      {QWebEnginePage::Reload, u"刷新(&S)"},  // "重新加载(&R)..." is the client's own entry
      {QWebEnginePage::Cut, u"剪切(&T)"},
      {QWebEnginePage::Copy, u"复制(&C)"},
      {QWebEnginePage::Paste, u"粘贴(&P)"},
      {QWebEnginePage::Undo, u"撤消(&U)"},
      {QWebEnginePage::Redo, u"重做(&Y)"},
      {QWebEnginePage::SelectAll, u"全选(&A)"},
      {QWebEnginePage::PasteAndMatchStyle, u"粘贴并匹配样式(&M)"},
      {QWebEnginePage::OpenLinkInThisWindow, u"在此窗口中打开链接"},
      {QWebEnginePage::OpenLinkInNewWindow, u"在新窗口中打开链接(&W)"},
      {QWebEnginePage::OpenLinkInNewTab, u"在新标签页中打开链接(&T)"},
      {QWebEnginePage::CopyLinkToClipboard, u"复制链接地址(&E)"},
      {QWebEnginePage::DownloadLinkToDisk, u"链接另存为(&K)..."},
      {QWebEnginePage::CopyImageToClipboard, u"复制图片(&Y)"},
      {QWebEnginePage::CopyImageUrlToClipboard, u"复制图片地址(&O)"},
      {QWebEnginePage::DownloadImageToDisk, u"图片另存为(&V)..."},
      {QWebEnginePage::SavePage, u"另存为(&A)..."},
      {QWebEnginePage::ViewSource, u"查看源代码(&O)"},
      {QWebEnginePage::InspectElement, u"检查(&N)"},
  };
  for (const auto& [action, label] : kLabels) {
    page()->action(action)->setText(QString::fromUtf16(label));
  }
}

}  // namespace ferrolin
