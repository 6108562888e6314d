/*
 * Parses one JSON document by recursive descent over a byte view, and writes JSON string literals.
 * TReader keeps a single cursor into the text. Document starts Value, which looks at the next
 * character and hands off to Object, Array, String, Literal or Number; each of these advances the
 * cursor and fills a TJsonValue. A step that fails records its message through Fail and returns
 * false, and every caller returns false at once, so the cursor stays where the fault was and
 * Document can prefix the line and column. JsonQuote goes the other way, escaping quotes,
 * backslashes and control characters.
 */
#include "tools/StrictJson.h"

#include <cstdint>

#include "platform/CodePage.h"

namespace ferrolin::kv {
namespace {

// Deepest depth a value may have. 201 nested brackets around nothing pass, but any value inside
// them sits at depth 201 and fails.
constexpr int kMaxDepth = 200;

class TReader {
 public:
  explicit TReader(std::string_view text) : text_(text) {}

  // Leading and trailing whitespace are allowed; anything else after the one value fails. For "1
  // 2" this reports unexpected text at column 3.
  std::optional<TJsonValue> Document(std::string& error) {
    TJsonValue value;
    SkipSpace();
    if (!Value(value, 0)) {
      error = Where() + error_;
      return std::nullopt;
    }
    SkipSpace();
    if (at_ != text_.size()) {
      error = Where() + "unexpected text after the document";
      return std::nullopt;
    }
    return value;
  }

 private:
  std::string Where() const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  }

  // Keeps only the latest message and returns false, so a caller can write return Fail(...).
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool AtEnd() const { return at_ >= text_.size(); }
  // At the end this returns '\0', which matches no case in Value; Value then reports the end of
  // text.
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
  }

  bool Value(TJsonValue& value, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    switch (Peek()) {
      case '{':
        return Object(value, depth);
      case '[':
        return Array(value, depth);
      case '"':
        value.Kind = TJsonValue::TKind::String;
        return String(value.String);
      case 't':
        return Literal("true", value, TJsonValue::TKind::Boolean, true);
      case 'f':
        return Literal("false", value, TJsonValue::TKind::Boolean, false);
      case 'n':
        return Literal("null", value, TJsonValue::TKind::Null, false);
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Number(value);
        return Fail(AtEnd() ? "unexpected end of text" : "unexpected character");
    }
  }

  // Matches the whole word byte for byte, so "tru" at the end or "trUe" fails as an unexpected
  // character.
  bool Literal(std::string_view word, TJsonValue& value, TJsonValue::TKind kind, bool boolean) {
    if (text_.substr(at_, word.size()) != word) return Fail("unexpected character");
    at_ += word.size();
    value.Kind = kind;
    value.Boolean = boolean;
    return true;
  }

  bool Digits() {
    const std::size_t start = at_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++at_;
    return at_ > start;
  }

  // Checks the JSON number grammar but stores the exact text, so no precision is lost. A leading
  // zero ends the integer part: in "[01]" the number is "0", and the array then fails on '1'.
  bool Number(TJsonValue& value) {
    const std::size_t start = at_;
    if (Peek() == '-') ++at_;
    if (Peek() == '0') {
      ++at_;
    } else if (!Digits()) {
      return Fail("bad number");
    }
    if (Peek() == '.') {
      ++at_;
      if (!Digits()) return Fail("bad number");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++at_;
      if (Peek() == '+' || Peek() == '-') ++at_;
      if (!Digits()) return Fail("bad number");
    }
    value.Kind = TJsonValue::TKind::Number;
    value.Number = std::string(text_.substr(start, at_ - start));
    return true;
  }

  bool Hex4(std::uint32_t& unit) {
    // Fails before reading anything when fewer than four bytes are left.
    if (text_.size() - at_ < 4) return Fail("bad \\u escape");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return Fail("bad \\u escape");
      // Each digit shifts in four more bits, so "00e9" gives 0xE9.
      unit = unit << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // One UTF-8 encoded character of the input; overlong forms, surrogates and bad bytes fail.
  bool Utf8(std::u16string& out) {
    char32_t point;
    const std::size_t length = ReadUtf8(text_.substr(at_), point);
    if (length == 0) return Fail("invalid UTF-8");
    at_ += length;
    AppendUtf16(out, point);
    return true;
  }

  // Expects the cursor on the opening quote. Plain bytes go through Utf8 as whole characters, and
  // escapes are decoded here.
  bool String(std::u16string& out) {
    ++at_;  // opening quote
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      const char c = Peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      // Raw bytes below 0x20, such as a newline, must be escaped inside a string.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        if (!Utf8(out)) return false;
        continue;
      }
      ++at_;
      const char escape = Peek();
      // A backslash as the last byte moves the cursor past the end. Peek then gives '\0', which
      // falls to bad escape.
      ++at_;
      switch (escape) {
        case '"':
          out.push_back(u'"');
          break;
        case '\\':
          out.push_back(u'\\');
          break;
        case '/':
          out.push_back(u'/');
          break;
        case 'b':
          out.push_back(u'\b');
          break;
        case 'f':
          out.push_back(u'\f');
          break;
        case 'n':
          out.push_back(u'\n');
          break;
        case 'r':
          out.push_back(u'\r');
          break;
        case 't':
          out.push_back(u'\t');
          break;
        case 'u': {
          std::uint32_t unit;
          if (!Hex4(unit)) return false;
          out.push_back(static_cast<char16_t>(unit));
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }

  // Trailing commas fail: after ',' the next Value sees ']' and reports an unexpected character.
  bool Array(TJsonValue& value, int depth) {
    ++at_;
    value.Kind = TJsonValue::TKind::Array;
    SkipSpace();
    if (Peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      TJsonValue item;
      if (!Value(item, depth + 1)) return false;
      value.Items.push_back(std::move(item));
      SkipSpace();
      if (Peek() == ']') {
        ++at_;
        return true;
      }
      if (Peek() != ',') return Fail("expected ',' or ']'");
      ++at_;
      SkipSpace();
    }
  }

  bool Object(TJsonValue& value, int depth) {
    ++at_;
    value.Kind = TJsonValue::TKind::Object;
    SkipSpace();
    if (Peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      if (Peek() != '"') return Fail("expected a member name");
      std::u16string key;
      if (!String(key)) return false;
      if (value.Member(key) != nullptr) return Fail("duplicate member name");
      SkipSpace();
      if (Peek() != ':') return Fail("expected ':'");
      ++at_;
      SkipSpace();
      TJsonValue member;
      if (!Value(member, depth + 1)) return false;
      value.Members.push_back({std::move(key), std::move(member)});
      SkipSpace();
      if (Peek() == '}') {
        ++at_;
        return true;
      }
      if (Peek() != ',') return Fail("expected ',' or '}'");
      ++at_;
      SkipSpace();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

void AppendEscape(std::string& out, char16_t unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[unit >> shift & 0xF]);
}

}  // namespace

// Searches in document order and returns a pointer into Members; a later push_back on Members can
// invalidate it.
const TJsonValue* TJsonValue::Member(std::u16string_view key) const {
  for (const auto& [name, value] : Members) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Uses a fresh reader for each call, so no cursor or message carries over between documents.
std::optional<TJsonValue> ParseStrictJson(std::string_view text, std::string& error) {
  return TReader(text).Document(error);
}

std::string JsonQuote(std::u16string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit == u'"' || unit == u'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(unit));
    } else if (unit < 0x20) {
      AppendEscape(out, unit);
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      // Combines a high surrogate with the low one after it into one code point and skips the low
      // unit. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendEscape(out, unit);  // a lone surrogate has no UTF-8 form
    } else {
      AppendUtf8(out, unit);
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonQuote(std::string_view utf8) {
  std::string out = "\"";
  // Works byte by byte without checking the UTF-8. Bytes at 0x80 and above pass through, because
  // the unsigned cast keeps them out of the control range.
  for (const char c : utf8) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      AppendEscape(out, static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ferrolin::kv
