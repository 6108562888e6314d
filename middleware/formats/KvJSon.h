// TKvJSon: a small JSON object model with a lenient reader, used for the module lists that the
// upgrade engine downloads.
//
// The reader accepts strict JSON and more: single-quoted strings, unquoted keys and values, "=" or
// "=>" for ":", ";" for ",", trailing separators, absent array elements ("[1,,2]"), and "#", "//"
// and "/* */" comments. Unquoted tokens that read as numbers become TKvJSonInteger (0 and 0x...
// hex) or TKvJSonDouble; true, false and null (any case) are three shared instances; anything else
// is a TKvJSonString. ClassName() keeps the value classes' short names ("_String", "_Integer", ...)
// that error texts carry.
// Texts are 8-bit; \u escapes convert to the system's ANSI code page. Keys match without regard to
// ASCII case, and the first of duplicate keys wins.
//
// Every failure is an exception (ParseException, NoSuchElementException, NullPointerException,
// NotImplementedFeature, or std::runtime_error for the file constructor). A value tree is immutable
// once read and may then be read from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolin {

class ParseException : public std::runtime_error {
 public:
  ParseException(const std::string& reason, std::size_t position);
  // The 1-based reading position where the reader gave up.
  std::size_t Position() const { return position_; }

 private:
  std::size_t position_;
};

class NoSuchElementException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NullPointerException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NotImplementedFeature : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TKvJSonAbstractObject;

// Frees a value unless it is one of the shared true/false/null instances.
struct TKvJSonValueDeleter {
  void operator()(TKvJSonAbstractObject* value) const;
};
using TKvJSonValue = std::unique_ptr<TKvJSonAbstractObject, TKvJSonValueDeleter>;

class TKvJSonAbstractObject {
 public:
  virtual ~TKvJSonAbstractObject() = default;
  // The base compares identity.
  virtual bool Equals(const TKvJSonAbstractObject& other) const { return this == &other; }
  // The base raises NotImplementedFeature "Not imp".
  virtual TKvJSonValue Copy() const;
  // The text form: JSON text for containers, the bare text of a TKvJSonString.
  virtual std::string ToString() const = 0;
  virtual const char* ClassName() const = 0;
};

class TKvJSonArray;

class TKvJSon : public TKvJSonAbstractObject {
 public:
  using Member = std::pair<std::string, TKvJSonValue>;

  // An empty object.
  TKvJSon() = default;
  // Parses an object; an empty text gives an empty object.
  static TKvJSon FromText(std::string_view text);
  // Parses a whole file taken as 8-bit text. A missing file raises "File not found!" when
  // `mustExist`, else gives an empty object; any other failure raises "Read from file error!".
  static TKvJSon FromFile(const std::filesystem::path& fileName, bool mustExist);

  // Empty key: NullPointerException. Missing key: NoSuchElementException.
  const TKvJSonAbstractObject& MemberValue(const std::string& key) const;
  // As MemberValue; a value that is not an array raises NoSuchElementException.
  const TKvJSonArray& MemberArray(const std::string& key) const;
  // The text form of the member's value, whatever its type.
  std::string MemberText(const std::string& key) const;
  const std::vector<Member>& Members() const { return members_; }
  void AddMember(std::string key, TKvJSonValue value);

  TKvJSonValue Copy() const override;
  std::string ToString() const override;
  const char* ClassName() const override { return "TKvJSon"; }

 private:
  std::vector<Member> members_;
};

class TKvJSonArray : public TKvJSonAbstractObject {
 public:
  int ElementCount() const { return static_cast<int>(elements_.size()); }
  // Outside 0..ElementCount()-1, absent or not an object: NoSuchElementException.
  const TKvJSon& ElementObject(int index) const;
  // Null for an absent element.
  const TKvJSonAbstractObject* Element(int index) const;
  void AddElement(TKvJSonValue value);

  TKvJSonValue Copy() const override;
  std::string ToString() const override;
  const char* ClassName() const override { return "TKvJSonArray"; }

 private:
  std::vector<TKvJSonValue> elements_;
};

class TKvJSonString : public TKvJSonAbstractObject {
 public:
  explicit TKvJSonString(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }

  bool Equals(const TKvJSonAbstractObject& other) const override;
  TKvJSonValue Copy() const override;
  std::string ToString() const override { return text_; }
  const char* ClassName() const override { return "_String"; }

 private:
  std::string text_;
};

class TKvJSonNumber : public TKvJSonAbstractObject {
 public:
  virtual double AsDouble() const = 0;
  virtual int AsInteger() const = 0;
};

class TKvJSonInteger : public TKvJSonNumber {
 public:
  explicit TKvJSonInteger(int value) : value_(value) {}

  double AsDouble() const override { return value_; }
  int AsInteger() const override { return value_; }
  bool Equals(const TKvJSonAbstractObject& other) const override;
  TKvJSonValue Copy() const override;
  std::string ToString() const override { return std::to_string(value_); }
  const char* ClassName() const override { return "_Integer"; }

 private:
  int value_;
};

class TKvJSonDouble : public TKvJSonNumber {
 public:
  explicit TKvJSonDouble(double value) : value_(value) {}

  double AsDouble() const override { return value_; }
  // Truncated towards zero, saturated at the int range.
  int AsInteger() const override;
  bool Equals(const TKvJSonAbstractObject& other) const override;
  TKvJSonValue Copy() const override;
  // Up to 15 significant digits, no trailing zeros: "2.5", "1E20", "1.5E-7".
  std::string ToString() const override;
  const char* ClassName() const override { return "_Double"; }

 private:
  double value_;
};

class TKvJSonBoolean : public TKvJSonAbstractObject {
 public:
  static TKvJSonBoolean& True();
  static TKvJSonBoolean& False();
  bool Value() const { return value_; }

  TKvJSonValue Copy() const override;
  std::string ToString() const override { return value_ ? "true" : "false"; }
  const char* ClassName() const override { return "_Boolean"; }

 private:
  explicit TKvJSonBoolean(bool value) : value_(value) {}
  bool value_;
};

class TKvJSonNull : public TKvJSonAbstractObject {
 public:
  static TKvJSonNull& Null();

  TKvJSonValue Copy() const override;
  std::string ToString() const override { return "null"; }
  const char* ClassName() const override { return "_NULL"; }

 private:
  TKvJSonNull() = default;
};

// `text` as a double-quoted JSON string (quote, backslash and control characters escaped).
std::string QuoteJSon(std::string_view text);

}  // namespace ferrolin
