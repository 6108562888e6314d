// The uninstaller's main procedure.
//
// Without arguments (phase 1) it copies its own program file into the temporary directory as
// "Uninstall" and starts that copy with the path of the installation's log ("UnInstall.log" beside
// the program) as its one argument, then ends; a failed copy ends it silently. With an argument
// (phase 2) the argument is the log, and the window runs until the uninstall or a cancel closes it.
#pragma once

#include <string>

namespace ferrolin {

int UninstallMain(int argc, char** argv);

// Phase 1's copy: `executable` to `tempCopyName`, replacing an older copy even while that one runs.
bool CopyToTemporaryName(const std::string& executable, const std::string& tempCopyName);

}  // namespace ferrolin
