/*
 * Scans a statement once and builds its template. Each single-quoted literal whose last non-blank
 * predecessor is "=", "," or "(" becomes the next $n, with its undoubled text appended to Values;
 * other quoted runs are copied as they are. A NUL, a "$", a comment opener, an unclosed quote, a
 * literal glued to a word character, a 101st parameter or an oversized template rejects the
 * statement.
 */
#include "node/sql/SqlTemplate.h"

#include <cctype>
#include <string_view>

#include "node/sql/SqlText.h"

namespace ferrolin {
namespace {

using sql_text::QuotedEnd;

// '&' counts as a word character here so that U&'...' is seen as glued and refused.
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' ||
         c == '&' || static_cast<unsigned char>(c) >= 0x80;
}

// The text of the literal s[open, end): quotes undoubled.
std::string LiteralText(std::string_view literal) {
  std::string text;
  text.reserve(literal.size());
  // Drops both outer quotes and writes a doubled quote once: 'it''s' gives it's.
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
      if (end == std::string_view::npos) return std::nullopt;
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
