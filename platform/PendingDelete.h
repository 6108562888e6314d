// Deletion deferred to the next start: a file that cannot be removed now (it may be held open) is
// moved aside under a unique "l@" name in its own folder, and that name goes on a per-user list
// that ProcessPendingDeletes() works off at the next start of the program. This stands where the
// delete-at-restart moves of the system stood.
//
// The list is $XDG_STATE_HOME/ferrolin/pending-deletes (or ~/.local/state/ferrolin/...), one path a
// line. Thread contract: any thread; list updates are not synchronised between processes.
#pragma once

#include <string>

namespace ferrolin {

// Moves `path` aside and registers the new name for deletion. True only when the unique name, the
// move and the registration all succeeded; it stops at the first failure.
bool DeleteOnReboot(const std::string& path);

// Deletes every file on the list and clears it.
void ProcessPendingDeletes();

// The list file (for tests and tools).
std::string PendingDeleteListPath();

}  // namespace ferrolin
