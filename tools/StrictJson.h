// A strict JSON reader (RFC 8259) and the string writer that ferrolin-kv's parcel commands use.
// Unlike the lenient TKvJSon it rejects anything that is not plain JSON, keeps numbers as their
// exact text (64-bit integers survive) and keeps strings as UTF-16, so that every escape, including
// a lone surrogate, round-trips into a wide-string goods.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolin::kv {

struct TJsonMember;

struct TJsonValue {
  enum class TKind { Null, Boolean, Number, String, Array, Object };

  TKind Kind = TKind::Null;
  bool Boolean = false;
  std::string Number;  // the number's text as written
  std::u16string String;
  std::vector<TJsonValue> Items;
  std::vector<TJsonMember> Members;  // in document order, names unique

  // The member with `key`, or null.
  const TJsonValue* Member(std::u16string_view key) const;
};

struct TJsonMember {
  std::u16string Name;
  TJsonValue Value;
};

// Parses one JSON document (surrounding whitespace allowed). On failure returns nothing and sets
// `error` to a message with the line and column.
std::optional<TJsonValue> ParseStrictJson(std::string_view text, std::string& error);

// A JSON string literal for UTF-16 text: UTF-8 for whole characters, \u escapes for control
// characters and lone surrogates.
std::string JsonQuote(std::u16string_view text);
// The same for text that is already UTF-8 (or ASCII): bytes pass through, control characters are
// escaped.
std::string JsonQuote(std::string_view utf8);

}  // namespace ferrolin::kv
