#include "node/sql/SqlTemplate.h"

#include <cctype>
#include <string_view>

namespace ferrolin {
namespace {

bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' ||
         c == '&' || static_cast<unsigned char>(c) >= 0x80;
}

// Index past the quoted run opening at `i` and closed by `close` (doubled, it stays inside, but
// not in [names]); npos when it does not close.
std::size_t QuotedEnd(const std::string& s, std::size_t i, char close) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return std::string::npos;
}

// The text of the literal s[open, end): quotes undoubled.
std::string LiteralText(std::string_view literal) {
  std::string text;
  text.reserve(literal.size());
  for (std::size_t j = 1; j + 1 < literal.size(); ++j) {
    text += literal[j];
    if (literal[j] == '\'') ++j;
  }
  return text;
}

}  // namespace

std::optional<TSqlTemplate> TemplateOf(const std::string& sql) {
  TSqlTemplate out;
  out.Text.reserve(sql.size());
  char previous = 0;  // the last character outside blanks and literals
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\0' || c == '$') return std::nullopt;
    if ((c == '-' || c == '/') && i + 1 < sql.size() && sql[i + 1] == (c == '-' ? '-' : '*')) {
      return std::nullopt;
    }
    if (c == '\'' || c == '"' || c == '[') {
      const std::size_t end = QuotedEnd(sql, i, c == '[' ? ']' : c);
      if (end == std::string::npos) return std::nullopt;
      const std::string_view quoted(sql.data() + i, end - i);
      if (c == '\'' && i > 0 && IsIdentChar(sql[i - 1])) return std::nullopt;
      if (c == '\'' && (previous == '=' || previous == ',' || previous == '(')) {
        if (out.Values.size() == kMaxTemplateParameters) return std::nullopt;
        out.Values.push_back(LiteralText(quoted));
        out.Text += '$' + std::to_string(out.Values.size());
      } else {
        out.Text += quoted;
      }
      previous = c;
      i = end;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) previous = c;
    out.Text += c;
    ++i;
  }
  if (out.Text.size() > kMaxTemplateSize) return std::nullopt;
  return out;
}

}  // namespace ferrolin
