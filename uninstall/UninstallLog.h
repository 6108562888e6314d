// UninstallLog: the log the installer leaves in the installation directory, one entry a line.
//
// The text is UTF-8 or UTF-16 (either byte order) when it starts with a byte-order mark, otherwise
// the system's ANSI code page. Lines end at CR LF, LF or CR; a break at the very end starts no
// further line, and lines are kept as they stand (no trimming). Any thread.
#pragma once

#include <string>
#include <vector>

namespace ferrolin {

// The lines of a log text, as UTF-8.
std::vector<std::string> DecodeLogText(const std::string& bytes);

// Reads the log at `path`. False (with a message in `error`) when the file cannot be read.
bool LoadLogLines(const std::string& path, std::vector<std::string>& lines, std::string& error);

}  // namespace ferrolin
