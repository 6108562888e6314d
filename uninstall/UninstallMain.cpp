/*
 * Runs the uninstaller in one of two ways, chosen by the argument count. Without an argument, it
 * copies its own program file into the temporary directory, starts that copy detached with the
 * path of the log that sits beside the program, and returns. With an argument, it builds a
 * TUninstallContext from that path, loads the log into the form and runs the Qt event loop. The
 * uninstall itself therefore runs in the temporary copy, which the self-delete batch removes
 * afterwards.
 */
#include "uninstall/UninstallMain.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <filesystem>

#include "client/QtTranslations.h"
#include "platform/BatchRunner.h"
#include "platform/TempPath.h"
#include "uninstall/UnInstallForm.h"
#include "uninstall/VersionInfo.h"

namespace ferrolin {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTempCopyName = "Uninstall";
constexpr const char* kLogName = "UnInstall.log";

int StartTemporaryCopy(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const std::string executable = QCoreApplication::applicationFilePath().toStdString();
  // This is the program's directory with a trailing "/". For example, "/opt/app/uninstall" gives
  // "/opt/app/", so the copy's argument becomes "/opt/app/UnInstall.log".
  const std::string installDir = fs::path(executable).parent_path().string() + "/";
  const std::string tempCopyName = TempPath() + kTempCopyName;
  if (!CopyToTemporaryName(executable, tempCopyName)) return 0;
  // Like a windowed program, the copy gets no console: the launcher's may be gone before it writes.
  QProcess copy;
  copy.setProgram(QString::fromStdString(tempCopyName));
  copy.setArguments({QString::fromStdString(installDir + kLogName)});
  // The copy runs from the temporary directory, not from the installation directory it is about to
  // empty.
  copy.setWorkingDirectory(QString::fromStdString(TempPath()));
  copy.setStandardInputFile(QProcess::nullDevice());
  copy.setStandardOutputFile(QProcess::nullDevice());
  copy.setStandardErrorFile(QProcess::nullDevice());
  copy.startDetached();
  return 0;
}

int ShowWindow(int argc, char** argv) {
  QApplication application(argc, argv);
  if (!LoadQtTranslations()) qWarning("Uninstall: Qt's Chinese texts (qtbase_zh_CN) are missing");
  const std::string executable = QCoreApplication::applicationFilePath().toStdString();
  std::error_code ignored;  // an empty argument stays empty
  // fs::absolute makes a relative argument absolute against the working directory, which phase 1
  // sets to the temporary directory.
  TUninstallContext context{.LogFileName = fs::absolute(argv[1], ignored).string(),
                            .ExecutablePath = executable,
                            .TempDir = TempPath(),
                            .HomeDir = HomeDirectory(),
                            .Registry = RegistryStore(),
                            .RunBatch = [](const std::string& batch) {
                              return RunBatchHidden(batch, {.IdlePriority = true});
                            }};
  const std::string title = ReadProductName(executable);
  Tfrm_uninstall form(std::move(context), title);
  std::string error;
  // When the log cannot be loaded, the message box uses the product name as its title, and the
  // program ends with 1 before any window shows.
  if (!form.LoadLog(error)) {
    QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(error));
    return 1;
  }
  form.show();
  return application.exec();
}

}  // namespace

bool CopyToTemporaryName(const std::string& executable, const std::string& tempCopyName) {
  // A copy started earlier may still run: write beside it and rename over it.
  const fs::path partial = tempCopyName + ".partial";
  std::error_code error;
  // overwrite_existing replaces a ".partial" file left by an earlier run.
  fs::copy_file(executable, partial, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(partial, tempCopyName, error);
  if (error) fs::remove(partial, error);
  return !error && fs::exists(tempCopyName);
}

int UninstallMain(int argc, char** argv) {
  // Any second argument means phase 2, with argv[1] as the log; further arguments are ignored.
  return argc < 2 ? StartTemporaryCopy(argc, argv) : ShowWindow(argc, argv);
}

}  // namespace ferrolin
