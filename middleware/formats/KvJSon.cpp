#include "middleware/formats/KvJSon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "middleware/formats/KvCommon.h"
#include "platform/CodePage.h"

namespace ferrolin {
namespace {

// Deeper documents are refused rather than allowed to exhaust the stack.
constexpr int kMaxDepth = 512;

bool IsSpaceOrControl(unsigned char c) {
  return c <= 32;
}

// ASCII-only case folding: "Name" matches "nAME", texts of different length never match, and bytes
// above 127 must be equal exactly.
bool SameKey(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" and one to eight hex digits; wider values do not fit the 32-bit integer.
bool ParseHexInteger(std::string_view token, int& value) {
  // The token must be the whole literal: "0x1F" gives 31. "0x" alone or nine digits fail here,
  // then fail decimal parsing too, and so become strings.
  if (token.size() < 3 || token.size() > 10 || token[0] != '0' || (token[1] | 0x20) != 'x')
    return false;
  std::uint32_t v = 0;
  for (char c : token.substr(2)) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    v = v << 4 | std::uint32_t(digit);
  }
  // Eight digits fill all 32 bits, so values from 0x80000000 upward come out negative, with
  // 0xFFFFFFFF giving -1.
  value = static_cast<int>(v);
  return true;
}

// A decimal floating-point number as a whole: sign, digits with an optional point (at least one
// digit), an optional exponent. No "inf" or "nan".
bool ParseDecimal(std::string_view token, double& value) {
  std::size_t at = 0, digits = 0;
  const auto skip_digits = [&] {
    const std::size_t from = at;
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
    return at - from;
  };
  if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
  digits += skip_digits();
  if (at < token.size() && token[at] == '.') {
    ++at;
    digits += skip_digits();
  }
  // At least one digit on either side of the point is needed: ".5" and "5." pass, while "." and
  // "-" do not.
  if (digits == 0) return false;
  if (at < token.size() && (token[at] | 0x20) == 'e') {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (skip_digits() == 0) return false;
  }
  if (at != token.size()) return false;
  // std::from_chars rejects a leading '+', so it is dropped once the shape has been checked; a
  // leading '-' is parsed by from_chars itself.
  if (token[0] == '+') token.remove_prefix(1);
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  return error == std::errc() && end == token.data() + token.size();
}

// Reads characters of an 8-bit text with a 1-based position. At the end it returns 0; stepping
// back after that does not move, so a truncated text cannot make the reader re-read what it has
// already taken.
class TKvJSonTokener {
 public:
  explicit TKvJSonTokener(std::string_view text) : text_(text) {}

  // position_ is the 1-based index of the next character. For "ab", Next returns 'a', then 'b',
  // then 0 once position_ has reached 3.
  bool AtEnd() const { return position_ > text_.size(); }
  char Next() {
    if (AtEnd()) {
      read_end_ = true;
      return 0;
    }
    read_end_ = false;
    return text_[position_++ - 1];
  }
  // After Next has returned the end, Back only clears the flag, so the following Next returns 0
  // again instead of re-reading the last character.
  void Back() {
    if (read_end_)
      read_end_ = false;
    else if (position_ > 1)
      --position_;
  }

  // The next character that is not blank and not inside a comment.
  char NextClean() {
    for (;;) {
      const char c = Next();
      if (c == '#') {
        SkipLine();
      } else if (c == '/') {
        const char after = Next();
        if (after == '/') {
          SkipLine();
        } else if (after == '*') {
          SkipBlockComment();
        } else {
          // A lone '/' is returned as a value character, and whatever followed it is put back.
          Back();
          return c;
        }
      } else if (c == 0 || !IsSpaceOrControl(c)) {
        // 0 stops the loop even though it counts as blank, so both the end and a NUL byte in the
        // text come back as 0.
        return c;
      }
    }
  }

  TKvJSonValue NextValue(int depth);
  void ReadObject(TKvJSon& object, int depth);

  [[noreturn]] void Fail(const std::string& reason) const {
    throw ParseException(reason, position_);
  }

 private:
  void SkipLine() {
    // Stops after a CR or LF, or at the end; a NUL byte inside the comment is skipped like any
    // other character.
    for (char c = Next(); c != '\n' && c != '\r' && !(c == 0 && read_end_); c = Next()) {
    }
  }
  void SkipBlockComment() {
    for (;;) {
      const char c = Next();
      if (c == 0 && read_end_) Fail("Unclosed comment.");
      if (c == '*') {
        if (Next() == '/') return;
        Back();
      }
    }
  }

  std::string NextString(char quote);
  TKvJSonValue NextArray(int depth);
  TKvJSonValue NextToken(char first);

  std::string_view text_;
  std::size_t position_ = 1;
  bool read_end_ = false;
};

std::string TKvJSonTokener::NextString(char quote) {
  std::string out;
  std::u16string units;  // consecutive \u escapes convert together, so surrogate pairs survive
  const auto flush_units = [&] {
    if (units.empty()) return;
    const auto converted = WideToMultiByte(0, units);
    // The units convert with code page 0; a sequence that does not convert fails the whole parse.
    if (!converted) Fail("Cannot convert a \\u escape to the ANSI code page.");
    out += *converted;
    units.clear();
  };
  for (;;) {
    if (AtEnd()) Fail("Unterminated string.");
    char c = Next();
    if (c == '\\') {
      if (AtEnd()) Fail("Unterminated string.");
      c = Next();
      if (c == 'u') {
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
          const int digit = AtEnd() ? -1 : HexDigit(Next());
          if (digit < 0) Fail("Illegal \\u escape.");
          unit = unit << 4 | digit;
        }
        units.push_back(char16_t(unit));
        continue;
      }
      flush_units();
      switch (c) {
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        // Any other escaped character stands for itself, so \" gives a quote and \/ a slash.
        default:
          out += c;
      }
      continue;
    }
    flush_units();
    if (c == quote) return out;
    // Raw CR, LF and NUL bytes are dropped from the string, while the other kind of quote is kept
    // as text.
    if (c != '\r' && c != '\n' && c != 0) out += c;
  }
}

TKvJSonValue TKvJSonTokener::NextToken(char first) {
  static constexpr std::string_view kStops = ",:]}/\\\"[{;=#";
  std::string raw;
  // Spaces stay inside the token, so a bare `a b` is one value; control characters and stop
  // characters end it. If `first` is itself a stop character, such as ',' or ']', the token is
  // empty and the parse fails.
  for (char c = first; static_cast<unsigned char>(c) >= 32 && kStops.find(c) == kStops.npos;
       c = Next())
    raw += c;
  // Puts the stopping character back for the caller; at the end of the text it only clears the end
  // flag.
  Back();
  const std::string token = TrimText(raw);
  if (token.empty()) Fail("Missing value.");

  if (SameKey(token, "true")) return TKvJSonValue(&TKvJSonBoolean::True());
  if (SameKey(token, "false")) return TKvJSonValue(&TKvJSonBoolean::False());
  if (SameKey(token, "null")) return TKvJSonValue(&TKvJSonNull::Null());
  const char lead = token[0];
  // Only "0" and hex literals become integers; every other decimal number, "12" included, becomes
  // a TKvJSonDouble.
  if ((lead >= '0' && lead <= '9') || lead == '.' || lead == '-' || lead == '+') {
    int integer = 0;
    if (ParseHexInteger(token, integer)) return TKvJSonValue(new TKvJSonInteger(integer));
    if (token == "0") return TKvJSonValue(new TKvJSonInteger(0));
    double real = 0;
    if (ParseDecimal(token, real)) return TKvJSonValue(new TKvJSonDouble(real));
  }
  // Anything that is not a keyword or a whole number, such as 1.2.3 or abc, is kept as unquoted
  // text.
  return TKvJSonValue(new TKvJSonString(token));
}

TKvJSonValue TKvJSonTokener::NextValue(int depth) {
  const char c = NextClean();
  if (c == '"' || c == '\'') return TKvJSonValue(new TKvJSonString(NextString(c)));
  if (c == '[' || c == '{') {
    // The depth limit is checked before recursing. Back leaves the bracket for NextArray or
    // ReadObject to read and check again.
    if (depth >= kMaxDepth) Fail("Nesting too deep.");
    Back();
    if (c == '[') return NextArray(depth + 1);
    auto object = std::make_unique<TKvJSon>();
    ReadObject(*object, depth + 1);
    return TKvJSonValue(object.release());
  }
  return NextToken(c);
}

void TKvJSonTokener::ReadObject(TKvJSon& object, int depth) {
  if (NextClean() != '{') Fail("A TKvJSon must begin with \"{\"");
  for (;;) {
    const char c = NextClean();
    if (c == 0) Fail("A TKvJSon must end with \"}\"");
    if (c == '}') return;
    Back();
    // Keys may be any value and are taken by their text, so unquoted and numeric keys work: a key
    // 1 is read as a double and stored as "1".
    std::string key = NextValue(depth)->ToString();

    const char separator = NextClean();
    // Accepts ':', '=' or '=>'; after a bare '=' the next character is put back.
    if (separator == '=') {
      if (Next() != '>') Back();
    } else if (separator != ':') {
      Fail("Expected a \":\" after a key");
    }
    // Members are appended in order. A repeated key adds another member, and MemberValue finds the
    // first one.
    object.AddMember(std::move(key), NextValue(depth));

    switch (NextClean()) {
      case ',':
      case ';':
        // A separator right before the closing brace is allowed.
        if (NextClean() == '}') return;
        Back();
        break;
      case '}':
        return;
      default:
        Fail("Expected a \",\" or \"}\"");
    }
  }
}

TKvJSonValue TKvJSonTokener::NextArray(int depth) {
  if (NextClean() != '[') Fail("A TKvJSonArray must start with \"[\"");
  auto array = std::make_unique<TKvJSonArray>();
  while (NextClean() != ']') {
    Back();
    // A leading comma means an absent element. It is stored as null and the comma is put back to
    // be read as the separator, so "[,1]" gives two elements and "[1,]" only one.
    if (NextClean() == ',') {
      Back();
      array->AddElement(nullptr);
    } else {
      Back();
      array->AddElement(NextValue(depth));
    }
    const char c = NextClean();
    if (c == ']') break;
    // ';' separates elements as well as ','.
    if (c != ',' && c != ';') Fail("Expected a \",\" or \"]\"");
  }
  return TKvJSonValue(array.release());
}

}  // namespace

ParseException::ParseException(const std::string& reason, std::size_t position)
    : std::runtime_error(reason + " at character " + std::to_string(position)),
      position_(position) {}

void TKvJSonValueDeleter::operator()(TKvJSonAbstractObject* value) const {
  if (value != &TKvJSonBoolean::True() && value != &TKvJSonBoolean::False() &&
      value != &TKvJSonNull::Null())
    delete value;
}

TKvJSonValue TKvJSonAbstractObject::Copy() const {
  // Any class that does not override Copy raises NotImplementedFeature here.
  throw NotImplementedFeature("Not imp");
}

// --- TKvJSon

TKvJSon TKvJSon::FromText(std::string_view text) {
  TKvJSon object;
  // Empty text gives an empty object. Otherwise the text must open with '{', and whatever follows
  // the matching '}' is never read.
  if (text.empty()) return object;
  TKvJSonTokener tokener(text);
  tokener.ReadObject(object, 0);
  return object;
}

TKvJSon TKvJSon::FromFile(const std::filesystem::path& fileName, bool mustExist) {
  std::error_code error;
  // A failed existence check counts as a missing file; the error code is not examined.
  if (!std::filesystem::exists(fileName, error)) {
    if (mustExist) throw std::runtime_error("File not found!");
    return TKvJSon();
  }
  try {
    std::ifstream file(fileName, std::ios::binary);
    if (!file || std::filesystem::is_directory(fileName)) throw std::runtime_error("unreadable");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw std::runtime_error("unreadable");
    return FromText(text);
  } catch (const std::exception&) {
    throw std::runtime_error("Read from file error!");
  }
}

const TKvJSonAbstractObject& TKvJSon::MemberValue(const std::string& key) const {
  if (key.empty()) throw NullPointerException("Null key");
  // Linear search over the members in insertion order, matching keys case-insensitively.
  for (const auto& [name, value] : members_)
    if (SameKey(name, key)) return *value;
  throw NoSuchElementException("TKvJSon[" + QuoteJSon(key) + "] not found.");
}

const TKvJSonArray& TKvJSon::MemberArray(const std::string& key) const {
  const auto* array = dynamic_cast<const TKvJSonArray*>(&MemberValue(key));
  if (!array)
    throw NoSuchElementException("TKvJSon[" + QuoteJSon(key) + "] is not a TKvJSonArray.");
  return *array;
}

std::string TKvJSon::MemberText(const std::string& key) const {
  return MemberValue(key).ToString();
}

void TKvJSon::AddMember(std::string key, TKvJSonValue value) {
  members_.emplace_back(std::move(key), std::move(value));
}

TKvJSonValue TKvJSon::Copy() const {
  auto copy = std::make_unique<TKvJSon>();
  for (const auto& [name, value] : members_) copy->AddMember(name, value->Copy());
  return TKvJSonValue(copy.release());
}

namespace {

std::string JSonText(const TKvJSonAbstractObject& value) {
  // Only strings need quoting here. Nested objects and arrays produce their own JSON, and numbers,
  // booleans and null produce their bare text.
  if (auto* text = dynamic_cast<const TKvJSonString*>(&value)) return QuoteJSon(text->Text());
  return value.ToString();
}

}  // namespace

std::string TKvJSon::ToString() const {
  std::string out = "{";
  for (const auto& [name, value] : members_) {
    if (out.size() > 1) out += ',';
    out += QuoteJSon(name) + ':' + JSonText(*value);
  }
  return out + '}';
}

// --- TKvJSonArray

const TKvJSonAbstractObject* TKvJSonArray::Element(int index) const {
  // An index out of range and an absent element both give null.
  if (index < 0 || index >= ElementCount()) return nullptr;
  return elements_[index].get();
}

const TKvJSon& TKvJSonArray::ElementObject(int index) const {
  const TKvJSonAbstractObject* element = Element(index);
  const std::string name = "TKvJSonArray[" + std::to_string(index) + "]";
  if (!element) throw NoSuchElementException(name + " not found.");
  const auto* object = dynamic_cast<const TKvJSon*>(element);
  if (!object) throw NoSuchElementException(name + " is not a TKvJSon is " + element->ClassName());
  return *object;
}

void TKvJSonArray::AddElement(TKvJSonValue value) {
  elements_.push_back(std::move(value));
}

TKvJSonValue TKvJSonArray::Copy() const {
  auto copy = std::make_unique<TKvJSonArray>();
  for (const auto& element : elements_) copy->AddElement(element ? element->Copy() : nullptr);
  return TKvJSonValue(copy.release());
}

// Absent elements are written as nothing between separators, which reads back as absent. A
// separator before "]" is dropped on reading, so an absent last element needs one more.
std::string TKvJSonArray::ToString() const {
  std::string out = "[";
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    if (i > 0) out += ',';
    if (elements_[i]) out += JSonText(*elements_[i]);
  }
  if (!elements_.empty() && !elements_.back()) out += ',';
  return out + ']';
}

// --- scalars

bool TKvJSonString::Equals(const TKvJSonAbstractObject& other) const {
  const auto* text = dynamic_cast<const TKvJSonString*>(&other);
  return text && text->text_ == text_;
}

TKvJSonValue TKvJSonString::Copy() const {
  return TKvJSonValue(new TKvJSonString(text_));
}

// Equality also requires the same type, so the integer 1 never equals the double 1.
bool TKvJSonInteger::Equals(const TKvJSonAbstractObject& other) const {
  const auto* number = dynamic_cast<const TKvJSonInteger*>(&other);
  return number && number->value_ == value_;
}

TKvJSonValue TKvJSonInteger::Copy() const {
  return TKvJSonValue(new TKvJSonInteger(value_));
}

int TKvJSonDouble::AsInteger() const {
  // NaN gives 0. Other values are truncated toward zero and clamped to the int range: 3.9 gives 3,
  // -3.9 gives -3, and 1e20 gives the int maximum.
  if (std::isnan(value_)) return 0;
  constexpr double kLow = std::numeric_limits<int>::min(), kHigh = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(std::trunc(value_), kLow, kHigh));
}

bool TKvJSonDouble::Equals(const TKvJSonAbstractObject& other) const {
  const auto* number = dynamic_cast<const TKvJSonDouble*>(&other);
  return number && number->value_ == value_;
}

TKvJSonValue TKvJSonDouble::Copy() const {
  return TKvJSonValue(new TKvJSonDouble(value_));
}

// Fixed notation while the integer part has at most 15 digits and the value is at least 1E-5,
// scientific otherwise; the mantissa keeps 15 significant digits without trailing zeros.
std::string TKvJSonDouble::ToString() const {
  if (value_ == 0) return "0";
  if (!std::isfinite(value_)) return std::isnan(value_) ? "NAN" : value_ > 0 ? "INF" : "-INF";
  char digits[32];
  // Example: 1234.5 prints as "1.23450000000000e+03". Trimming zeros leaves the mantissa "12345"
  // with exponent 3, so the fixed branch gives "1234.5".
  std::snprintf(digits, sizeof digits, "%.14e", std::fabs(value_));
  // digits: "d.dddddddddddddde[+-]x"
  std::string mantissa = std::string(1, digits[0]) + std::string(digits + 2, 14);
  // The exponent text starts after the 'e' at index 16, sign included, so "+03" reads as 3.
  const int exponent = std::atoi(digits + 17);
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();

  std::string out = value_ < 0 ? "-" : "";
  // 1e20 gives "1E20", and 0.000001 gives "1E-6".
  if (exponent >= 15 || std::fabs(value_) < 1e-5) {
    out += mantissa.substr(0, 1);
    if (mantissa.size() > 1) out += "." + mantissa.substr(1);
    return out + "E" + std::to_string(exponent);
  }
  // For 0.001 the mantissa is "1" and the exponent -3, so two zeros go after the point: "0.001".
  // For 100 the mantissa "1" is padded to "100".
  if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + mantissa;
  if (mantissa.size() <= std::size_t(exponent) + 1)
    return out + mantissa + std::string(exponent + 1 - mantissa.size(), '0');
  return out + mantissa.substr(0, exponent + 1) + "." + mantissa.substr(exponent + 1);
}

TKvJSonBoolean& TKvJSonBoolean::True() {
  static TKvJSonBoolean instance(true);
  return instance;
}

TKvJSonBoolean& TKvJSonBoolean::False() {
  static TKvJSonBoolean instance(false);
  return instance;
}

TKvJSonValue TKvJSonBoolean::Copy() const {
  // The singletons are returned as themselves; the deleter never frees them.
  return TKvJSonValue(const_cast<TKvJSonBoolean*>(this));
}

TKvJSonNull& TKvJSonNull::Null() {
  static TKvJSonNull instance;
  return instance;
}

TKvJSonValue TKvJSonNull::Copy() const {
  return TKvJSonValue(const_cast<TKvJSonNull*>(this));
}

std::string QuoteJSon(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 32) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

}  // namespace ferrolin
