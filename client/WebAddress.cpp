/*
 * Checks an outside address and passes only a valid http or https address with a host to the
 * shell's open; RunHidden is the hand-off it uses.
 */
#include "client/WebAddress.h"

#include <QDebug>
#include <QUrl>

#include "platform/ShellOpen.h"

namespace ferrolin {

void RunHidden(const QString& target) {
  ShellOpen(target.toStdString());
}

bool OpenWebAddress(const QString& address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty()) return false;
  const QUrl url(trimmed, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // The text is trimmed before the check, and that trimmed text is what opens.
  if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    qWarning() << "Refused to open" << address << "(not an http or https address)";
    return false;
  }
  RunHidden(trimmed);
  return true;
}

}  // namespace ferrolin
