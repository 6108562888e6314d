// TSingleInstance: one client per user and display. The first process holds a lock file and listens
// on a local socket, both named after the product, the user and the display; a later process finds
// the lock taken and hands its message to the first over the socket instead of starting.
//
// A message carries what a copy-data window message carries: a 32-bit dwData and cbData bytes
// (little-endian lengths on the wire). The sender waits until the first process has handled it.
//
// Thread contract: main thread only.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <functional>
#include <memory>

namespace ferrolin {

// The "show" message: dwData 74 and the UTF-16LE text "show" with its terminating zero (10 bytes).
inline constexpr quint32 kShowMessageId = 74;
QByteArray ShowMessageData();

class TSingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit TSingleInstance(const QString& name);
  ~TSingleInstance() override;

  // True when this process is now the instance; false when another one already is.
  bool Acquire();
  // Sends a message to the running instance and waits for it to be handled. False when no instance
  // answered.
  bool Send(quint32 dwData, const QByteArray& data) const;

  // Raised in the instance for every message received.
  std::function<void(quint32 dwData, const QByteArray& data)> OnCopyData;

  QString ServerName() const { return FServerName; }

 private:
  void Receive(class QLocalSocket* socket);

  QString FServerName;
  std::unique_ptr<QLockFile> FLock;
  std::unique_ptr<QLocalServer> FServer;
};

}  // namespace ferrolin
