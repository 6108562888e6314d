/*
 * Takes the machine's identifier from the first file in a fixed list whose first line is non-empty
 * once trimmed.
 */
#include "client/ComputerCode.h"

#include <QFile>

namespace ferrolin {

QStringList ComputerCodeFiles() {
  return {QStringLiteral("/var/lib/tarvello/computer-code"), QStringLiteral("/etc/machine-id"),
          QStringLiteral("/var/lib/dbus/machine-id")};
}

QString ReadComputerCodeFrom(const QStringList& files) {
  for (const QString& path : files) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    // Only the first line counts, capped at 256 bytes; a file that opens but is blank falls
    // through to the next.
    const QString code = QString::fromLatin1(file.readLine(256)).trimmed().toUpper();
    if (!code.isEmpty()) return code;
  }
  return {};
}

QString ReadComputerCode() {
  return ReadComputerCodeFrom(ComputerCodeFiles());
}

}  // namespace ferrolin
