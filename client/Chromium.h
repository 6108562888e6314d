// TChromium: the embedded browser control, a QWebEngineView that raises the events the client's
// windows handle, and TChromiumRuntime, the process-wide engine settings and profile behind every
// TChromium of the program.
//
// The runtime's settings are fixed before the engine starts: ApplyProcessSettings() before the
// application object exists, Initialize() right after it and before the first TChromium. Every
// browser of the program shares the profile (cache folder, user agent, downloads).
//
// Thread contract: main thread only; every event is raised on the main thread.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEngineView>
#include <functional>
#include <memory>

class QWebEngineDownloadRequest;
class QWebEngineProfile;
class QWebEngineUrlRequestInfo;

namespace ferrolin {

struct TChromiumSettings {
  QString CachePath;  // with trailing "/"
  QString UserAgent;
  QString Locale;
  bool LoggingDisabled = true;
};

// Where a download goes: the runtime asks this for the final path, starting from `proposedPath`.
// An empty answer cancels the download. The default shows the save dialog.
using TSaveDialog = std::function<QString(QWidget* parent, const QString& proposedPath)>;

class TChromiumRuntime {
 public:
  static void ApplyProcessSettings(const TChromiumSettings& settings);
  static void Initialize(const TChromiumSettings& settings);
  // Releases the profile; every TChromium must be gone before.
  static void Shutdown();

  static QWebEngineProfile* Profile();
  static const TChromiumSettings& Settings();
  // Tests answer the save dialog themselves; an empty dialog restores the real one.
  static void SetSaveDialog(TSaveDialog dialog);
};

class TChromium;

// The entries of a context menu, as the menu handler sees them: separators are entries with an
// empty label. Entries inserted here raise OnContextMenuCommand with their command id.
class TContextMenuModel {
 public:
  TContextMenuModel(QMenu* menu, TChromium* browser) : FMenu(menu), FBrowser(browser) {}

  int Count() const;
  QString Label(int index) const;
  void RemoveAt(int index);
  void InsertItemAt(int index, int commandId, const QString& label);

 private:
  QMenu* FMenu;
  TChromium* FBrowser;
};

// A request about to be sent; headers appended here go out with it.
class TResourceRequest {
 public:
  explicit TResourceRequest(QWebEngineUrlRequestInfo* info) : FInfo(info) {}

  // Requests whose headers can no longer change (none are, in this engine).
  bool IsReadOnly() const { return FInfo == nullptr; }
  void AppendHeader(const QByteArray& name, const QByteArray& value);

 private:
  QWebEngineUrlRequestInfo* FInfo;
};

// A download the page asked for; Continue() starts it, dropping the item cancels it.
class TDownloadItem {
 public:
  explicit TDownloadItem(QWebEngineDownloadRequest* request) : FRequest(request) {}

  QString SuggestedName() const;
  // Saves to `path`; with `showDialog` the user may change the place first (or cancel).
  void Continue(const QString& path, bool showDialog);

 private:
  QWebEngineDownloadRequest* FRequest;
};

class TChromium : public QWebEngineView {
  Q_OBJECT

 public:
  explicit TChromium(QWidget* parent = nullptr);
  ~TChromium() override;

  // Loads a web address, a "local://" address or a plain file path in the main frame.
  void Load(const QString& address);
  // The browser exists from construction until destruction of the control.
  bool HasBrowser() const { return page() != nullptr; }
  int BrowserId() const { return FBrowserId; }
  bool IsLoading() const { return FLoading; }
  void StopLoad();
  void ReloadPage();

  std::function<void(TChromium*, const QUrl& url)> OnLoadStart;
  std::function<void(TChromium*, const QUrl& url)> OnLoadEnd;
  std::function<void(TChromium*, const QUrl& url, const QString& errorText)> OnLoadError;
  std::function<void(TChromium*, TContextMenuModel& model)> OnBeforeContextMenu;
  std::function<void(TChromium*, int commandId)> OnContextMenuCommand;
  std::function<void(TChromium*, TDownloadItem& item)> OnBeforeDownload;
  // A page asked for a new window; the engine never opens one.
  std::function<void(TChromium*, const QUrl& target)> OnBeforePopup;
  std::function<void(TChromium*, TResourceRequest& request)> OnBeforeResourceLoad;

  // The menu a right click shows, after OnBeforeContextMenu; the caller owns it.
  QMenu* BuildContextMenu();
  // Hands a download request of this browser's page to OnBeforeDownload (cancelled when unhandled).
  void HandleDownload(QWebEngineDownloadRequest* request);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void LocalizeStandardActions();

  int FBrowserId;
  bool FLoading = false;
  class TInterceptor;
  std::unique_ptr<TInterceptor> FInterceptor;
};

}  // namespace ferrolin
