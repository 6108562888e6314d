#include "node/sql/SqlTranslator.h"

#include <cctype>
#include <optional>
#include <vector>

#include "node/sql/SqlText.h"

namespace ferrolin {
namespace {

using sql_text::EqualsNoCase;
using sql_text::Trim;

// getdate(): the local time to the second, as the time columns keep it.
const char* NowOf(TSqlDialect dialect) {
  return dialect == TSqlDialect::Sqlite ? "datetime('now', 'localtime')" : "LOCALTIMESTAMP(0)";
}

bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Index just past a quoted run that starts at `i` ('...', "...", [...]); doubled closers stay
// inside.
std::size_t SkipQuoted(const std::string& s, std::size_t i) {
  const char close = s[i] == '[' ? ']' : s[i];
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    if (j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

std::size_t SkipSpaces(const std::string& s, std::size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The arguments of a call whose "(" is at `open`, split at top-level commas; `end` gets the index
// past the closing ")". Empty when the parentheses do not close.
std::optional<std::vector<std::string>> CallArguments(const std::string& s, std::size_t open,
                                                      std::size_t& end) {
  std::vector<std::string> args;
  int depth = 0;
  std::size_t start = open + 1;
  for (std::size_t i = open; i < s.size();) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '[') {
      i = SkipQuoted(s, i);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) {
      args.push_back(s.substr(start, i - start));
      end = i + 1;
      return args;
    }
    if (c == ',' && depth == 1) {
      args.push_back(s.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  return std::nullopt;
}

std::string Translate(const std::string& sql, int depth, TSqlDialect dialect);

// CONVERT(varchar(n), x, 120) (also char/nvarchar, without length meaning 30): the first n
// characters of "YYYY-MM-DD HH:MM:SS". Other CONVERT forms are left for SQLite to refuse.

std::optional<std::string> TranslateConvert(const std::vector<std::string>& args, int depth,
                                            TSqlDialect dialect) {
  // Nesting beyond any real statement's is left alone rather than recursed into.
  if (depth >= 32) return std::nullopt;
  if (args.size() != 3) return std::nullopt;
  const std::string style = Trim(args[2]);
  if (style != "120" && style != "20") return std::nullopt;
  std::string type = Trim(args[0]);
  std::string length = "30";
  if (const auto paren = type.find('('); paren != std::string::npos) {
    const auto close = type.rfind(')');
    if (close == std::string::npos || close < paren) return std::nullopt;
    length = Trim(type.substr(paren + 1, close - paren - 1));
    type = Trim(type.substr(0, paren));
    if (length.empty() || !std::all_of(length.begin(), length.end(), ::isdigit))
      return std::nullopt;
  }
  if (!EqualsNoCase(type, "varchar") && !EqualsNoCase(type, "nvarchar") &&
      !EqualsNoCase(type, "char") && !EqualsNoCase(type, "nchar")) {
    return std::nullopt;
  }
  const std::string value = Translate(Trim(args[1]), depth + 1, dialect);
  const std::string text =
      dialect == TSqlDialect::Sqlite
          ? "strftime('%Y-%m-%d %H:%M:%S', " + value + ")"
          : "to_char(CAST(" + value + " AS timestamp), 'YYYY-MM-DD HH24:MI:SS')";
  return "substr(" + text + ", 1, " + length + ")";
}

// [name] as PostgreSQL's "name"; a name with a double quote inside stays as it is, to be refused.
std::string QuotedName(const std::string& bracketed) {
  std::string name = bracketed.substr(1, bracketed.size() >= 2 ? bracketed.size() - 2 : 0);
  if (bracketed.back() != ']' || name.find('"') != std::string::npos) return bracketed;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return '"' + name + '"';
}

std::string Translate(const std::string& sql, int depth, TSqlDialect dialect) {
  std::string out;
  out.reserve(sql.size() + 32);
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '[' && dialect == TSqlDialect::Postgres) {
      const std::size_t end = SkipQuoted(sql, i);
      out += QuotedName(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '\'' || c == '"' || c == '[') {
      const std::size_t end = SkipQuoted(sql, i);
      out.append(sql, i, end - i);
      i = end;
      continue;
    }
    if (!IsIdentChar(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < sql.size() && IsIdentChar(sql[end])) ++end;
    const std::string_view word(sql.data() + i, end - i);
    const std::size_t open = SkipSpaces(sql, end);
    const bool call = open < sql.size() && sql[open] == '(';
    if (call && EqualsNoCase(word, "getdate")) {
      const std::size_t close = SkipSpaces(sql, open + 1);
      if (close < sql.size() && sql[close] == ')') {
        out += NowOf(dialect);
        i = close + 1;
        continue;
      }
    }
    if (call && EqualsNoCase(word, "convert")) {
      std::size_t after = 0;
      if (auto args = CallArguments(sql, open, after)) {
        if (auto converted = TranslateConvert(*args, depth, dialect)) {
          out += *converted;
          i = after;
          continue;
        }
      }
    }
    out.append(word);
    i = end;
  }
  return out;
}

}  // namespace

std::string TranslateSql(const std::string& sql, TSqlDialect dialect) {
  return Translate(sql, 0, dialect);
}

}  // namespace ferrolin
