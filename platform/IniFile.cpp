/*
 * Keeps no file contents between calls: each read or write loads the file again as lines with CR
 * removed and remembers a leading UTF-8 byte order mark. Section and key names compare without
 * case. A write replaces the first matching key in the first matching section, or adds the key
 * after that section's last non-blank line, or appends a new section; the whole file is then
 * written beside the original with CRLF line ends and renamed over it.
 */
#include "platform/IniFile.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/AsciiText.h"

namespace ferrolin {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct TIniText {
  bool Bom = false;  // written back, so that a write changes nothing but its key
  std::vector<std::string> Lines;
};

// A missing or unreadable file gives no lines, so a read returns the default and a write creates
// the section.
TIniText ReadText(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  TIniText text;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text.Lines.push_back(std::move(line));
  }
  if (!text.Lines.empty() && text.Lines.front().starts_with(kUtf8Bom)) {
    text.Lines.front().erase(0, kUtf8Bom.size());
    text.Bom = true;
  }
  return text;
}

// The section name of a "[name]" line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  // "[ General ] ; note" gives "General"; text after the first ']' is ignored.
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

// The key name of a "key=value" line.
std::optional<std::string_view> KeyOf(std::string_view line) {
  const auto eq = line.find('=');
  // A line whose first non-blank character is ';' is a comment even if it contains '='. The key is
  // trimmed, so "a = b" gives "a".
  if (eq == std::string_view::npos || Trim(line).starts_with(';')) return std::nullopt;
  return Trim(line.substr(0, eq));
}

// Strips one pair of matching single or double quotes; "'x" stays as it is.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  bool inSection = false;
  for (const auto& line : ReadText(FFileName).Lines) {
    // Every header line, matching or not, resets inSection, so a section that appears again later
    // is searched again.
    if (const auto name = SectionOf(line)) {
      inSection = EqualsNoCase(*name, section);
    } else if (inSection) {
      const auto name = KeyOf(line);
      if (name && EqualsNoCase(*name, key)) {
        // The value is the text after the first '=', trimmed and then unquoted.
        return std::string(Unquote(Trim(std::string_view(line).substr(line.find('=') + 1))));
      }
    }
  }
  return std::string(defaultValue);
}

bool TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  TIniText text = ReadText(FFileName);
  auto& lines = text.Lines;
  const std::string entry = std::string(key) + "=" + std::string(value);

  std::optional<size_t> sectionAt;  // line of the section header
  size_t insertAt = 0;              // after the last non-blank line of the section
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (const auto name = SectionOf(lines[i])) {
      // Scanning stops at the next header after the found section, so only the first occurrence of
      // a section is edited.
      if (sectionAt) break;
      if (EqualsNoCase(*name, section)) sectionAt = insertAt = i;
    } else if (sectionAt) {
      const auto name = KeyOf(lines[i]);
      if (name && EqualsNoCase(*name, key)) {
        lines[i] = entry;
        done = true;
      } else if (!Trim(lines[i]).empty()) {
        // Tracking the last non-blank line keeps a new key above the blank lines that separate
        // sections.
        insertAt = i;
      }
    }
  }
  if (!done && sectionAt) {
    // Traced: in "[A]", "x=1", "", "[B]", writing y to A puts "y=1" right after "x=1".
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt + 1), entry);
  } else if (!done) {
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
  }

  // Written beside the file and renamed over it, so a failed write never leaves half a file.
  const std::string temp = FFileName + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (text.Bom) out << kUtf8Bom;
    for (const auto& line : lines) out << line << "\r\n";
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      return false;
    }
  }
  // On POSIX, rename replaces the old file in one step, so readers see either the old or the new
  // contents.
  if (std::rename(temp.c_str(), FFileName.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace ferrolin
