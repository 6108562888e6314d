// Shared pieces of the client's GUI tests: a tiny HTTP server that records what the browser asked
// for, a throw-away program folder, screenshots kept under the build folder, and the main of a test
// program that makes the client's windows in its own process.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHostAddress>
#include <QImage>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <map>
#include <vector>

#include "client/Chromium.h"
#include "client/MsgForm.h"
#include "client/QtMessageLoop.h"
#include "client/ShowMsgForm.h"
#include "platform/BatchRunner.h"

namespace ferrolin::test {

struct TRecordedRequest {
  QByteArray Method;
  QByteArray Path;
  std::map<QByteArray, QByteArray> Headers;  // names lower-cased
};

// Serves every path with a small HTML page titled after the path, except the paths given a body.
class TLocalHttpServer : public QObject {
 public:
  struct TReply {
    QByteArray ContentType = "text/html; charset=utf-8";
    QByteArray Body;
    QByteArray ExtraHeaders;  // each line ending in "\r\n"
    int DelayMs = 0;          // a slow service answers this late
  };

  TLocalHttpServer() {
    QObject::connect(&FServer, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = FServer.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Serve(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    FServer.listen(QHostAddress::LocalHost, 0);
  }

  QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(FServer.serverPort()); }
  QString Url(const QString& path) const { return QStringLiteral("http://") + Host() + path; }
  void SetReply(const QByteArray& path, TReply reply) { FReplies[path] = std::move(reply); }

  const std::vector<TRecordedRequest>& Requests() const { return FRequests; }
  int CountOf(const QByteArray& path) const {
    int n = 0;
    for (const auto& r : FRequests) n += r.Path == path;
    return n;
  }
  const TRecordedRequest* Last(const QByteArray& path) const {
    for (auto it = FRequests.rbegin(); it != FRequests.rend(); ++it) {
      if (it->Path == path) return &*it;
    }
    return nullptr;
  }

 private:
  void Serve(QTcpSocket* socket) {
    QByteArray& buffer = FBuffers[socket];
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.remove(0, end + 4);
    TRecordedRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.Method = first.value(0);
    request.Path = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
      const int colon = lines[i].indexOf(':');
      if (colon > 0) {
        request.Headers[lines[i].left(colon).trimmed().toLower()] =
            lines[i].mid(colon + 1).trimmed();
      }
    }
    FRequests.push_back(request);
    TReply reply;
    if (const auto it = FReplies.find(request.Path); it != FReplies.end()) {
      reply = it->second;
    } else {
      reply.Body = "<!DOCTYPE html><html><head><title>" + request.Path +
                   "</title></head><body style='background:#fff'><h1>" + request.Path +
                   "</h1></body></html>";
    }
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.ContentType +
                              "\r\nContent-Length: " + QByteArray::number(reply.Body.size()) +
                              "\r\nCache-Control: no-store\r\n" + reply.ExtraHeaders +
                              "Connection: close\r\n\r\n" + reply.Body;
    const auto send = [socket, answer] {
      socket->write(answer);
      socket->disconnectFromHost();
    };
    if (reply.DelayMs > 0) {
      QTimer::singleShot(reply.DelayMs, socket, send);
    } else {
      send();
    }
  }

  QTcpServer FServer;
  std::map<QByteArray, TReply> FReplies;
  std::map<QTcpSocket*, QByteArray> FBuffers;
  std::vector<TRecordedRequest> FRequests;
};

// A program folder as an installation leaves it: the offline page, and confing.ini pointing the
// portal at `portalHost` and the middleware node at a closed port (the sign-in retries quietly).
// `extraIni` may bring a [server] section of its own.
inline QString MakeProgramFolder(const QTemporaryDir& dir, const QString& portalHost,
                                 const QByteArray& extraIni = {}) {
  const QString folder = dir.path() + QLatin1Char('/');
  QFile::copy(QStringLiteral(FERROLIN_SOURCE_DIR "/client/resources/404.html"),
              folder + QStringLiteral("404.html"));
  QFile ini(folder + QStringLiteral("confing.ini"));
  ini.open(QIODevice::WriteOnly);
  const QByteArray closedServer =
      "[server]\r\naddressing_port=9\r\nmessage_port=9\r\ntask_port=9\r\n";
  ini.write("[hosts]\r\nportal=" + portalHost.toUtf8() +
            "\r\nforum=forum.test\r\nproduct=product.test\r\nsite=site.test\r\n"
            "webchat=chat.test\r\nroute=route.test\r\n" +
            (extraIni.contains("[server]") ? QByteArray() : closedServer) + extraIni);
  return folder;
}

// Saves a screenshot under the build folder, where a person can look at it after the run.
inline QString KeepScreenshot(const QImage& image, const QString& name) {
  const QString folder = QStringLiteral(FERROLIN_BINARY_DIR "/tests/gui/screenshots/");
  QDir().mkpath(folder);
  const QString path = folder + name + QStringLiteral(".png");
  image.save(path);
  return path;
}

// The main of a test program that makes client windows: a registry, runtime folder and browser
// cache of its own, the browser runtime, and the main thread's message loop on Qt. Hidden batches
// run in a runner start of the test program itself.
inline int RunClientWindowTests(int argc, char** argv) {
  RunBatchRunnerIfAsked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest does so to register them) needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QTemporaryDir scratch;
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
          "--disable-gpu --disable-background-networking --disable-component-update");
  qputenv("FERROLIN_REGISTRY_ROOT", (scratch.path() + "/registry").toUtf8());
  qputenv("XDG_RUNTIME_DIR", (scratch.path() + "/run").toUtf8());
  qputenv("XDG_STATE_HOME", (scratch.path() + "/state").toUtf8());
  QDir().mkpath(scratch.path() + "/run");
  const TChromiumSettings settings{scratch.path() + "/Cache/202601010000/",
                                   "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, "
                                   "like Gecko) Chrome/37.0.2062.94 Safari/537.36",
                                   "zh-CN", true};
  TChromiumRuntime::ApplyProcessSettings(settings);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TQtMessageLoop::Install();
  TChromiumRuntime::Initialize(settings);
  const int result = RUN_ALL_TESTS();
  DestroyMsgWindow();
  DestroyToast();
  TChromiumRuntime::Shutdown();
  return result;
}

}  // namespace ferrolin::test
