// The program folder's one check: the client keeps confing.ini, Cache/, its batches and, on
// upgrade, its new program beside itself, so a folder it cannot write (a copy on a read-only
// medium, a folder of another owner) loses all of that. Said once per start to the user, in the
// toast, and logged. Main thread, at start-up.
#pragma once

#include <QString>

namespace ferrolin {

// The toast's text when the program folder cannot be written.
inline const QString kProgramFolderReadOnlyToast =
    QStringLiteral("程序文件夹无法写入，设置、缓存和升级都不会保存。");

// Whether a file can be made in `folder` (and, when it exists, confing.ini there written): tried,
// not judged from the mode bits, so read-only mounts and access lists count too.
bool ProgramFolderWritable(const QString& folder);

// When `folder` cannot be written: logs it with the folder's path and shows the toast. True when
// it reported.
bool ReportUnwritableProgramFolder(const QString& folder);

}  // namespace ferrolin
