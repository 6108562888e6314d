// INI text as the profile functions read it: sections and keys compared without regard to ASCII
// case, blanks around names and values dropped, ';' and '#' lines ignored, the first occurrence of
// a key winning, a value in matching quotes losing them.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

namespace ferrolin {

// The value of `key` in `section` of INI text, or nothing when either is absent.
std::optional<std::string> FindIniValue(const std::string& text, const std::string& section,
                                        const std::string& key);

}  // namespace ferrolin
