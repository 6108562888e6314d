/*
 * Makes the first process for a user and display the owner of a lock file and a local socket, and
 * lets later processes send it framed messages over that socket. A message is an 8-byte
 * little-endian header, the id and then the byte count, followed by the data. The receiver answers
 * with one byte, which the sender waits for, and then ends the connection.
 */
#include "client/SingleInstance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QtEndian>

namespace ferrolin {
namespace {

constexpr int kHeaderSize = 8;
constexpr quint32 kMaxData = 64 * 1024;
constexpr int kSendTimeoutMs = 10000;

QString RuntimeFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return runtime.isEmpty() || !QDir(runtime).exists() ? QDir::tempPath() : runtime;
}

QString DisplayTag() {
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
  for (QChar& c : display) {
    // Anything but letters and digits becomes an underscore, so display ":0" gives "_0". With
    // neither variable set, the tag is empty.
    if (!c.isLetterOrNumber()) c = QLatin1Char('_');
  }
  return display;
}

}  // namespace

QByteArray ShowMessageData() {
  static const char16_t kText[] = u"show";  // with its terminating zero
  QByteArray data;
  for (char16_t c : kText) {
    // Each of the five code units, terminator included, gives its low byte and then its high byte.
    // For example, 's' gives 0x73 and then 0x00.
    data.append(static_cast<char>(c & 0xFF));
    data.append(static_cast<char>(c >> 8));
  }
  return data;
}

TSingleInstance::TSingleInstance(const QString& name) {
  const QString base = RuntimeFolder() + QLatin1Char('/') + name + QLatin1Char('-') +
                       QString::number(getuid()) + QLatin1Char('-') + DisplayTag();
  FServerName = base + QStringLiteral(".sock");
  FLock = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
}

TSingleInstance::~TSingleInstance() = default;

bool TSingleInstance::Acquire() {
  // With a zero timeout this fails at once when another process holds the lock. The lock stays
  // held for this object's life.
  if (!FLock->tryLock(0)) return false;
  FServer = std::make_unique<QLocalServer>();
  FServer->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(FServerName);  // left behind by a process that did not end cleanly
  FServer->listen(FServerName);
  connect(FServer.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Receive(socket); });
    }
  });
  return true;
}

void TSingleInstance::Receive(QLocalSocket* socket) {
  // The header is only peeked, so a message that has not fully arrived stays buffered until the
  // next readyRead. The show message needs 8 + 10 = 18 bytes.
  if (socket->bytesAvailable() < kHeaderSize) return;
  const QByteArray header = socket->peek(kHeaderSize);
  const quint32 dwData = qFromLittleEndian<quint32>(header.constData());
  const quint32 cbData = qFromLittleEndian<quint32>(header.constData() + 4);
  if (cbData > kMaxData) {
    socket->abort();
    return;
  }
  if (socket->bytesAvailable() < kHeaderSize + cbData) return;
  socket->read(kHeaderSize);
  const QByteArray data = socket->read(cbData);
  if (OnCopyData) OnCopyData(dwData, data);
  // Send's waitForReadyRead waits for this one-byte answer.
  socket->write("\1", 1);
  socket->flush();
  socket->disconnectFromServer();
}

bool TSingleInstance::Send(quint32 dwData, const QByteArray& data) const {
  QLocalSocket socket;
  socket.connectToServer(FServerName);
  if (!socket.waitForConnected(kSendTimeoutMs)) return false;
  char header[kHeaderSize];
  qToLittleEndian<quint32>(dwData, header);
  qToLittleEndian<quint32>(static_cast<quint32>(data.size()), header + 4);
  socket.write(header, kHeaderSize);
  socket.write(data);
  if (!socket.waitForBytesWritten(kSendTimeoutMs)) return false;
  return socket.waitForReadyRead(kSendTimeoutMs);
}

}  // namespace ferrolin
