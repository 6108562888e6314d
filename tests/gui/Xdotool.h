// xdotool as the GUI tests drive it: bounded runs, and a window search that survives other
// windows coming and going while it looks.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace ferrolin::test {

constexpr int kXdotoolWaitMs = 30000;

// Runs xdotool, bounded so that a window that never shows fails the test instead of hanging it.
// Returns its exit code (-1 when it had to be killed); its output goes to `out` when given.
inline int Xdotool(const QStringList& arguments, QString* out = nullptr) {
  QProcess xdotool;
  xdotool.start(QStringLiteral("xdotool"), arguments);
  if (!xdotool.waitForFinished(kXdotoolWaitMs)) {
    xdotool.kill();
    xdotool.waitForFinished();
    return -1;
  }
  if (out) *out = QString::fromLocal8Bit(xdotool.readAllStandardOutput()).trimmed();
  return xdotool.exitCode();
}

// The id of the first visible window of `pid` titled exactly `title`, or "" when none appears in
// time. xdotool's search dies of a BadWindow error when any window on the display vanishes while
// it inspects it (Chromium's helpers make and drop such windows), so a failed search proves
// nothing: search again until the deadline.
inline QString WaitForWindow(qint64 pid, const QString& title) {
  const QDeadlineTimer deadline(kXdotoolWaitMs);
  while (!deadline.hasExpired()) {
    QString ids;
    if (Xdotool({"search", "--sync", "--onlyvisible", "--pid", QString::number(pid), "--name",
                 "^" + title + "$"},
                &ids) == 0 &&
        !ids.isEmpty())
      return ids.section('\n', 0, 0);
  }
  return {};
}

}  // namespace ferrolin::test
