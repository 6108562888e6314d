// ASCII text helpers shared by the parsers of INI texts, settings and headers: names and keys are
// compared without regard to ASCII case, and lines lose their surrounding blanks.
//
// Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ferrolin {

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// `text` without the spaces, tabs and line ends around it.
inline std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace ferrolin
