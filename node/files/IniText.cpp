/*
 * Finds the value of one key in one section of INI text. It scans the text line by line and
 * returns at the first matching key inside a matching section. The section and key names are
 * trimmed once, before the loop, so each line is compared against the same trimmed form.
 */
#include "node/files/IniText.h"

#include <sstream>

#include "platform/AsciiText.h"

namespace ferrolin {

std::optional<std::string> FindIniValue(const std::string& text, const std::string& section,
                                        const std::string& key) {
  const std::string wantedSection(Trim(section));
  const std::string wantedKey(Trim(key));
  std::istringstream lines(text);
  std::string line;
  bool inSection = false;
  bool first = true;
  while (std::getline(lines, line)) {
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);  // UTF-8 byte-order mark
    first = false;
    line = std::string(Trim(line));
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      // A header without ']' still ends the current section, so the keys after it are skipped
      // until a well-formed matching header appears.
      inSection = close != std::string::npos &&
                  EqualsNoCase(Trim(line.substr(1, close - 1)), wantedSection);
      continue;
    }
    if (!inSection) continue;
    // A line inside the section that has no '=' is skipped and does not end the search.
    const auto equals = line.find('=');
    if (equals == std::string::npos || !EqualsNoCase(Trim(line.substr(0, equals)), wantedKey))
      continue;
    std::string value(Trim(line.substr(equals + 1)));
    // A value in matching quotes loses them, as the profile functions do.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace ferrolin
