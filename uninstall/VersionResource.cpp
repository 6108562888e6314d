// The program's version information, written at build time by ferrolin-versioninfo, in its own
// section where ReadProductName finds it.
#include "uninstall/VersionInfo.h"

__asm__(
    ".pushsection .ferrolin_versioninfo,\"a\"\n"
    ".incbin \"" FERROLIN_VERSIONINFO_FILE
    "\"\n"
    ".popsection\n");
