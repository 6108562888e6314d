/*
 * Reads and writes recordsets as XML rowset documents built on four namespaces: schema, data
 * types, rowset and row. Reading parses with pugixml and resolves the document's own prefixes
 * through Names. It then takes the columns from the schema, orders them by their rs:number and
 * fills each row by matching row attributes to column names. Any fault throws ReadError, which
 * RecordsetFromXml turns into a null result and a message. Writing builds the same shape with
 * fixed prefixes. TRecordset keeps every row exactly as wide as its field list; values are
 * optional text that the typed accessors parse on demand.
 */
#include "middleware/formats/Recordset.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ferrolin {
namespace {

constexpr const char* kSchemaUri = "uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
constexpr const char* kDataTypeUri = "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr const char* kRowsetUri = "urn:schemas-microsoft-com:rowset";
constexpr const char* kRowUri = "#RowsetSchema";

// ASCII-only case-insensitive comparison: texts of different lengths are unequal, and bytes
// outside A-Z are compared as they are.
bool SameText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Internal to reading; RecordsetFromXml catches it along with every other std::exception.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Qualified names of the document, with whatever prefixes its root declares for the four
// namespaces (ADO always writes s, dt, rs and z).
class Names {
 public:
  // The fixed prefixes are seeded first, so a lookup of any of the four URIs never fails.
  // Declarations on the root then override them. A bare xmlns maps its URI to an empty prefix,
  // giving unqualified names. Only the root's attributes are read, so prefixes declared deeper are
  // not seen.
  explicit Names(const pugi::xml_node& root) {
    for (const auto& [uri, fallback] : {std::pair{kSchemaUri, "s"}, std::pair{kDataTypeUri, "dt"},
                                        std::pair{kRowsetUri, "rs"}, std::pair{kRowUri, "z"}})
      prefixes_[uri] = fallback;
    for (const pugi::xml_attribute& a : root.attributes()) {
      const std::string_view name = a.name();
      if (name == "xmlns")
        prefixes_[a.value()] = "";
      else if (name.starts_with("xmlns:"))
        prefixes_[a.value()] = std::string(name.substr(6));
    }
  }
  // Example: a root declaring xmlns:x for the schema URI makes ("Schema") come out as "x:Schema",
  // and "Schema" alone under a default namespace.
  std::string operator()(const char* uri, std::string_view local) const {
    const std::string& prefix = prefixes_.at(uri);
    return prefix.empty() ? std::string(local) : prefix + ":" + std::string(local);
  }

 private:
  std::map<std::string, std::string, std::less<>> prefixes_;
};

// An absent attribute gives 0. A present one must be entirely a decimal int, with no spaces or
// '+'; an empty value, trailing text or overflow throws. Example: "12" gives 12, "12x" throws.
int IntAttribute(const pugi::xml_node& node, const std::string& name) {
  const pugi::xml_attribute a = node.attribute(name.c_str());
  if (!a) return 0;
  int value = 0;
  const std::string_view text = a.value();
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    throw ReadError("bad number in " + name);
  return value;
}

// Only "true" in any case or "1" is true; any other present value, such as "yes", is false.
bool BoolAttribute(const pugi::xml_node& node, const std::string& name, bool absent) {
  const pugi::xml_attribute a = node.attribute(name.c_str());
  if (!a) return absent;
  return SameText(a.value(), "true") || std::string_view(a.value()) == "1";
}

// xml_name is the attribute name used on row elements; number is rs:number, used only for
// ordering.
struct Column {
  TRecordsetField field;
  std::string xml_name;
  int number = 0;
};

// The row attribute name is required; rs:name supplies the field's real name when the writer had
// to substitute one.
Column ReadColumn(const pugi::xml_node& attribute_type, const Names& n) {
  Column column;
  column.xml_name = attribute_type.attribute("name").value();
  if (column.xml_name.empty()) throw ReadError("a column without a name");
  const pugi::xml_attribute real_name = attribute_type.attribute(n(kRowsetUri, "name").c_str());
  column.field.Name = real_name ? real_name.value() : column.xml_name;
  column.number = IntAttribute(attribute_type, n(kRowsetUri, "number"));

  // The type sits on s:datatype; XML-Data also allows it on the attribute type itself.
  pugi::xml_node type = attribute_type.child(n(kSchemaUri, "datatype").c_str());
  if (!type) type = attribute_type;
  TRecordsetField& f = column.field;
  const std::string dt_type = n(kDataTypeUri, "type");
  if (const char* t = type.attribute(dt_type.c_str()).value(); *t)
    f.DataType = t;
  else if (const char* t2 = attribute_type.attribute(dt_type.c_str()).value(); *t2)
    f.DataType = t2;
  f.DbType = type.attribute(n(kRowsetUri, "dbtype").c_str()).value();
  f.MaxLength = IntAttribute(type, n(kDataTypeUri, "maxLength"));
  f.Precision = IntAttribute(type, n(kRowsetUri, "precision"));
  f.Scale = IntAttribute(type, n(kRowsetUri, "scale"));
  f.FixedLength = BoolAttribute(type, n(kRowsetUri, "fixedlength"), false);
  f.Long = BoolAttribute(type, n(kRowsetUri, "long"), false);
  // A column is nullable when maybenull is absent or true, or when rs:nullable is true. It is
  // non-nullable only when maybenull says otherwise and nullable is not true, which matches what
  // RecordsetToXml writes.
  f.Nullable = BoolAttribute(type, n(kRowsetUri, "maybenull"), true) ||
               BoolAttribute(attribute_type, n(kRowsetUri, "nullable"), false);
  // Read-only unless write or writeunknown is true; the writer emits writeunknown for writable
  // fields, so the flag survives a round trip.
  f.ReadOnly = !BoolAttribute(attribute_type, n(kRowsetUri, "write"), false) &&
               !BoolAttribute(attribute_type, n(kRowsetUri, "writeunknown"), false);
  return column;
}

// Only the first Schema and its first ElementType are read. A repeated attribute name throws,
// since rows are matched by name. The stable sort keeps document order among equal numbers.
// Columns without rs:number get 0 and come first. Example: numbers 2, 0, 1 read in that order
// become 0, 1, 2.
std::vector<Column> ReadSchema(const pugi::xml_node& root, const Names& n) {
  const pugi::xml_node element_type =
      root.child(n(kSchemaUri, "Schema").c_str()).child(n(kSchemaUri, "ElementType").c_str());
  if (!element_type) throw ReadError("no schema");
  std::vector<Column> columns;
  std::set<std::string> xml_names;
  const std::string attribute_type = n(kSchemaUri, "AttributeType");
  for (const pugi::xml_node& node : element_type.children(attribute_type.c_str())) {
    columns.push_back(ReadColumn(node, n));
    if (!xml_names.insert(columns.back().xml_name).second)
      throw ReadError("column " + columns.back().xml_name + " twice");
  }
  std::stable_sort(columns.begin(), columns.end(),
                   [](const Column& a, const Column& b) { return a.number < b.number; });
  return columns;
}

// Every column starts null and only matching attributes fill it, so a missing attribute reads as
// null; attributes naming no column are ignored. The width makes the row pass AppendRow's size
// check.
TRecordsetRow ReadRow(const pugi::xml_node& row, const std::map<std::string, int>& index,
                      std::size_t width) {
  TRecordsetRow values(width);
  for (const pugi::xml_attribute& a : row.attributes()) {
    const auto at = index.find(a.name());
    if (at != index.end()) values[at->second] = a.value();
  }
  return values;
}

// The root must be the element named exactly "xml", without a prefix.
std::unique_ptr<TRecordset> Read(std::string_view xml) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) throw ReadError(std::string("not XML: ") + parsed.description());
  const pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "xml") throw ReadError("the root is not xml");
  const Names n(root);

  auto recordset = std::make_unique<TRecordset>();
  std::map<std::string, int> index;
  for (Column& column : ReadSchema(root, n)) {
    // FieldCount before AddField is the position the new field takes.
    index[column.xml_name] = recordset->FieldCount();
    recordset->AddField(std::move(column.field));
  }

  // A missing data element is an error even when the schema has no columns.
  const pugi::xml_node data = root.child(n(kRowsetUri, "data").c_str());
  if (!data) throw ReadError("no data");
  const std::string row = n(kRowUri, "row");
  const std::string insert = n(kRowsetUri, "insert"), update = n(kRowsetUri, "update");
  const std::size_t width = recordset->Fields().size();
  for (const pugi::xml_node& node : data.children()) {
    // Pending inserts and updates are rows too; their originals and pending deletes are not.
    const std::string_view name = node.name();
    if (name == row) {
      recordset->AppendRow(ReadRow(node, index, width));
    } else if (name == insert || name == update) {
      for (const pugi::xml_node& inner : node.children(row.c_str()))
        recordset->AppendRow(ReadRow(inner, index, width));
    }
  }
  return recordset;
}

// Gives -1 for anything not a hex digit, which AsBytes checks.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names beginning with "xml" in any case are refused. The first byte must be a letter, an
// underscore or any byte of 0x80 and up; later bytes may also be digits, '-' or '.'. Colons are
// never allowed, so no chosen name can look prefixed.
bool IsXmlName(std::string_view name) {
  if (name.empty() || SameText(name.substr(0, 3), "xml")) return false;
  const auto start = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
  };
  if (!start(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](unsigned char c) {
    return start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Names for z:row attributes: the column's own when it is an XML name not taken yet, else c<n>.
std::vector<std::string> XmlNames(const std::vector<TRecordsetField>& fields) {
  std::set<std::string> taken;
  std::vector<std::string> names(fields.size());
  // The first pass lets fields claim their own names in field order, so of two fields both named
  // "Id" the first keeps it.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (IsXmlName(fields[i].Name) && taken.insert(fields[i].Name).second) names[i] = fields[i].Name;
  // The counter carries over between fields and skips names already claimed. Example: fields "Id",
  // "2x", "c0" take Id and c0 first; "2x" then tries c0, which is taken, and gets c1.
  for (std::size_t i = 0, next = 0; i < fields.size(); ++i) {
    while (names[i].empty()) {
      std::string candidate = "c" + std::to_string(next++);
      if (taken.insert(candidate).second) names[i] = std::move(candidate);
    }
  }
  return names;
}

// Collects pugixml's output into one string.
class StringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
  std::string out;
};

}  // namespace

// --- TRecordset

void TRecordset::AddField(TRecordsetField field) {
  // Existing rows get a null value for the new field, keeping every row as wide as the field list.
  fields_.push_back(std::move(field));
  for (TRecordsetRow& row : rows_) row.emplace_back();
}

// Linear search, case-insensitive in ASCII; the first match wins and -1 means none.
int TRecordset::FieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (SameText(fields_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

// A row of the wrong width throws invalid_argument instead of being stored.
void TRecordset::AppendRow(TRecordsetRow row) {
  if (row.size() != fields_.size())
    throw std::invalid_argument("a row of " + std::to_string(row.size()) + " values for " +
                                std::to_string(fields_.size()) + " fields");
  rows_.push_back(std::move(row));
}

// Bounds are checked by at(): a bad row or field throws out_of_range, and a negative field
// converts to a huge index that throws too.
const TRecordsetValue& TRecordset::Value(std::size_t row, int field) const {
  return rows_.at(row).at(field);
}

const TRecordsetValue& TRecordset::Value(std::size_t row, std::string_view field) const {
  const int index = FieldIndex(field);
  if (index < 0) throw std::out_of_range("no field " + std::string(field));
  return Value(row, index);
}

void TRecordset::SetValue(std::size_t row, int field, TRecordsetValue value) {
  rows_.at(row).at(field) = std::move(value);
}

// Null gives nullopt. One leading '+' is dropped because from_chars refuses it. The whole rest
// must parse, so " 5" or "5.0" fail, and out-of-range text gives nullopt.
std::optional<std::int64_t> TRecordset::AsInteger(std::size_t row, int field) const {
  const TRecordsetValue& value = Value(row, field);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

// Parsed like AsInteger but as a double in from_chars' general format, so "1e3" gives 1000 and
// surrounding spaces fail.
std::optional<double> TRecordset::AsFloat(std::size_t row, int field) const {
  const TRecordsetValue& value = Value(row, field);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  double result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

// "1", "-1" and "true" in any case are true, and "0" and "false" are false; any other text, such
// as "yes", gives nullopt.
std::optional<bool> TRecordset::AsBoolean(std::size_t row, int field) const {
  const TRecordsetValue& value = Value(row, field);
  if (!value) return std::nullopt;
  if (*value == "1" || *value == "-1" || SameText(*value, "true")) return true;
  if (*value == "0" || SameText(*value, "false")) return false;
  return std::nullopt;
}

// Reads pairs of hex digits in either case, so "0aFF" gives the bytes 0x0A and 0xFF. Odd length or
// a non-hex byte gives nullopt; an empty value gives empty bytes, not nullopt.
std::optional<std::string> TRecordset::AsBytes(std::size_t row, int field) const {
  const TRecordsetValue& value = Value(row, field);
  if (!value || value->size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(value->size() / 2);
  for (std::size_t i = 0; i < value->size(); i += 2) {
    const int high = HexValue((*value)[i]), low = HexValue((*value)[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(char(high << 4 | low));
  }
  return bytes;
}

// --- lexical forms

std::string FormatBinHex(std::string_view bytes) {
  // Lowercase, two digits per byte, the form AsBytes reads back.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string FormatFloat(double value) {
  char text[32];
  // to_chars without a format gives the shortest text that reads back to the same double, e.g. 0.1
  // becomes "0.1".
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

// --- reading and writing

std::unique_ptr<TRecordset> RecordsetFromXml(std::string_view xml, std::string* error) {
  // Catches every std::exception from reading, including AppendRow's invalid_argument and
  // allocation failure, so callers only see null plus the message.
  try {
    return Read(xml);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

// An empty stream is false without parsing. Otherwise the whole content is parsed and the result
// replaces `recordset`, null on failure.
bool RecordsetFromStream(TMemoryStream& stream, std::unique_ptr<TRecordset>& recordset) {
  if (stream.Size() == 0) return false;
  stream.Seek(0);
  recordset = RecordsetFromXml(stream.Bytes());
  return recordset != nullptr;
}

std::string RecordsetToXml(const TRecordset& recordset) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("xml");
  // These prefixes are the fallbacks Names assumes, so a document written here reads back even
  // before its declarations are consulted.
  root.append_attribute("xmlns:s") = kSchemaUri;
  root.append_attribute("xmlns:dt") = kDataTypeUri;
  root.append_attribute("xmlns:rs") = kRowsetUri;
  root.append_attribute("xmlns:z") = kRowUri;

  pugi::xml_node schema = root.append_child("s:Schema");
  schema.append_attribute("id") = "RowsetSchema";
  pugi::xml_node element_type = schema.append_child("s:ElementType");
  element_type.append_attribute("name") = "row";
  element_type.append_attribute("content") = "eltOnly";

  const std::vector<TRecordsetField>& fields = recordset.Fields();
  const std::vector<std::string> xml_names = XmlNames(fields);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TRecordsetField& f = fields[i];
    pugi::xml_node column = element_type.append_child("s:AttributeType");
    column.append_attribute("name") = xml_names[i].c_str();
    // rs:name is written only when XmlNames replaced the field's name; the reader falls back to
    // the attribute name otherwise.
    if (xml_names[i] != f.Name) column.append_attribute("rs:name") = f.Name.c_str();
    // Numbers are 1-based in field order, so reading sorts the columns back into the same order.
    column.append_attribute("rs:number") = static_cast<unsigned>(i + 1);
    if (f.Nullable) column.append_attribute("rs:nullable") = "true";
    if (!f.ReadOnly) column.append_attribute("rs:writeunknown") = "true";

    pugi::xml_node type = column.append_child("s:datatype");
    type.append_attribute("dt:type") = f.DataType.c_str();
    if (!f.DbType.empty()) type.append_attribute("rs:dbtype") = f.DbType.c_str();
    if (f.MaxLength > 0) type.append_attribute("dt:maxLength") = f.MaxLength;
    if (f.Precision > 0) type.append_attribute("rs:precision") = f.Precision;
    if (f.Scale > 0) type.append_attribute("rs:scale") = f.Scale;
    if (f.FixedLength) type.append_attribute("rs:fixedlength") = "true";
    // maybenull is written only to mark non-nullable fields, since an absent one reads as
    // nullable.
    if (!f.Nullable) type.append_attribute("rs:maybenull") = "false";
    if (f.Long) type.append_attribute("rs:long") = "true";
  }
  element_type.append_child("s:extends").append_attribute("type") = "rs:rowbase";

  pugi::xml_node data = root.append_child("rs:data");
  for (std::size_t r = 0; r < recordset.RecordCount(); ++r) {
    pugi::xml_node row = data.append_child("z:row");
    const TRecordsetRow& values = recordset.Row(r);
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i]) row.append_attribute(xml_names[i].c_str()) = values[i]->c_str();
  }

  StringWriter writer;
  // Tab indentation, no XML declaration, single-quoted attributes, UTF-8.
  document.save(
      writer, "\t",
      pugi::format_indent | pugi::format_no_declaration | pugi::format_attribute_single_quote,
      pugi::encoding_utf8);
  return writer.out;
}

}  // namespace ferrolin
