// The client's main procedure: browser runtime settings, single instance, windows, message loop.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QSocketNotifier>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "client/Chromium.h"
#include "client/MainForm.h"
#include "client/MsgForm.h"
#include "client/Product.h"
#include "client/QtMessageLoop.h"
#include "client/QtTranslations.h"
#include "client/ShowDialogForm.h"
#include "client/ShowMsgForm.h"
#include "client/SingleInstance.h"
#include "middleware/services/HandOver.h"
#include "platform/BatchRunner.h"
#include "platform/InvalidValueNotice.h"
#include "platform/PendingDelete.h"

namespace {

using namespace ferrolin;

const QString kUserAgent = QStringLiteral(
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/37.0.2062.94 Safari/537.36");

int g_terminateFds[2] = {-1, -1};
Tfrm_main* g_mainForm = nullptr;

QString ExecutableDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return QString::fromStdString(exe.parent_path().string()) + QLatin1Char('/');
}

// Setters report a rejected value from whichever thread called them, often inside a callback: the
// box opens from the main loop afterwards, so no setter waits in a modal loop or for the user.
void ShowInvalidBox(const std::string& text) {
  QMetaObject::invokeMethod(
      qApp,
      [text] {
        QMessageBox::warning(nullptr, QStringLiteral("Invalid"), QString::fromStdString(text));
      },
      Qt::QueuedConnection);
}

// The session ending (SIGTERM, SIGINT, SIGHUP) runs the same shutdown as the tray's exit item. The
// signal is noted at once and handled by the message loop, once the main window exists.
void WatchTerminationSignals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_terminateFds) != 0) return;
  struct sigaction action {};
  action.sa_handler = [](int) {
    const char byte = 1;
    [[maybe_unused]] auto n = write(g_terminateFds[0], &byte, 1);
  };
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  auto* notifier = new QSocketNotifier(g_terminateFds[1], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
    char byte;
    [[maybe_unused]] auto n = read(g_terminateFds[1], &byte, 1);
    notifier->setEnabled(false);
    if (g_mainForm) g_mainForm->ExitClient();
  });
}

// "--version" alone prints the version number ("2.32", always with a point) and ends: the
// launcher compares the installed program with the user's copy by it, before any window or display.
void PrintVersionIfAsked(int argc, char* argv[]) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return;
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, ClientVersion);
  std::printf("%.*s\n", static_cast<int>(result.ptr - text), text);
  std::exit(0);
}

}  // namespace

int main(int argc, char* argv[]) {
  RunBatchRunnerIfAsked(argc, argv);
  PrintVersionIfAsked(argc, argv);
  RunHandOverIfAsked(argc, argv);
  const QString appDir = ExecutableDir();
  const QString startStamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmm"));
  const TChromiumSettings settings{
      appDir + QStringLiteral("Cache/") + startStamp + QLatin1Char('/'), kUserAgent,
      QStringLiteral("zh-CN"), true};
  TChromiumRuntime::ApplyProcessSettings(settings);

  QApplication app(argc, argv);
  if (!LoadQtTranslations()) qWarning("ferrolin: Qt's Chinese texts (qtbase_zh_CN) are missing");
  WatchTerminationSignals();
  auto loop = TQtMessageLoop::Install();
  TChromiumRuntime::Initialize(settings);

  TSingleInstance instance(ProductName);
  if (!instance.Acquire()) {
    instance.Send(kShowMessageId, ShowMessageData());
    TChromiumRuntime::Shutdown();
    return 0;
  }

  QApplication::setApplicationName(ProductName);
  QApplication::setApplicationDisplayName(ProductName);
  QApplication::setQuitOnLastWindowClosed(false);
  SetInvalidValueHandler(ShowInvalidBox);
  ProcessPendingDeletes();

  auto* frm_main = g_mainForm = new Tfrm_main(appDir);
  instance.OnCopyData = [frm_main](quint32 dwData, const QByteArray& data) {
    frm_main->WMCopyData(dwData, data);
  };
  new Tfrm_showdialog(frm_main);
  frm_main->show();
  loop->Run();

  g_mainForm = nullptr;
  delete frm_main;
  DestroyMsgWindow();
  DestroyToast();
  TChromiumRuntime::Shutdown();
  return 0;
}
