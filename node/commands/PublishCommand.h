// `ferrolin-node publish`: an operator hands the clients a new program. The file goes into the
// node's file area as upgradefiles\NAME, with the module list upgradefiles\config.mcf naming it
// (its version and SHA-256), with a signing key its signature upgradefiles\config.mcf.sig, and
// upgradefiles\qntupgrade.ini giving the version ([ver] vernumber).
//
// Each file is written beside its final name, synced and renamed into place; the program first,
// the list and its signature next and the version last, so that a client that reads the new version
// always finds a complete list and file. A running node serves the new files at once.
//
// Any thread; works on the data folder only, without a running node.
#pragma once

#include <string>
#include <vector>

namespace ferrolin {

// The whole subcommand: `args` after "publish". Returns the exit code (0 done, 1 failed, 2 usage);
// messages go to stdout/stderr.
int RunPublishCommand(const std::vector<std::string>& args);

}  // namespace ferrolin
