// Handing addresses to the shell.
#pragma once

#include <QString>

namespace ferrolin {

// The shell's "open" of a file or address, hidden; the result is not examined.
void RunHidden(const QString& target);
// Opens a web address that came from outside (a pushed notice, a page) in the user's browser.
// Only http and https addresses open; anything else (files, batches, other schemes) is refused
// and logged, since the shell would run it. Blank text does nothing. True when it opened.
bool OpenWebAddress(const QString& address);

}  // namespace ferrolin
