/*
 * Probes the program folder by really creating a file in it and opening the settings file for
 * writing, then reports a failure once, through the log and the toast.
 */
#include "client/ProgramFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDebug>
#include <QFileInfo>
#include <QTemporaryFile>

#include "client/ShowMsgForm.h"

namespace ferrolin {

bool ProgramFolderWritable(const QString& folder) {
  // The folder is joined without a separator, so it has to end with one; the probe file is removed
  // again when probe goes out of scope.
  QTemporaryFile probe(folder + QStringLiteral(".write-check-XXXXXX"));
  if (!probe.open()) return false;
  const QString settings = folder + QStringLiteral("confing.ini");
  if (!QFileInfo::exists(settings)) return true;
  // Opened for writing without truncating it: the settings stay as they are.
  const int fd = ::open(QFile::encodeName(settings).constData(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ReportUnwritableProgramFolder(const QString& folder) {
  if (ProgramFolderWritable(folder)) return false;
  qWarning().noquote() << "The program folder" << folder
                       << "cannot be written: settings, browser cache and upgrades are not kept";
  ShowToast(kProgramFolderReadOnlyToast);
  return true;
}

}  // namespace ferrolin
