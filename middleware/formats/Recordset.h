// TRecordset: a dataset of named, typed columns and rows of values, as a query returns it, with the
// reader and writer of ADO's XML persisted-recordset format that carries it between node and
// client.
//
// The format: an `xml` root declaring the s (schema), dt (data types), rs (rowset) and z (rows)
// namespaces; s:Schema/s:ElementType lists one s:AttributeType per column with an s:datatype
// (dt:type "int", "i8", "string", "dateTime", "boolean", "float", "number", "bin.hex", ...);
// rs:data holds one z:row per row with one attribute per non-NULL value. A column whose name is no
// XML name travels under a made-up name with the real one in rs:name.
//
// Values are kept in their lexical form from the XML (text in UTF-8, dates as
// "2026-12-12T15:23:25", binary as hex digits); NULL is no value. The typed accessors read them.
//
// Not thread-safe: one thread at a time per recordset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/formats/MemoryStream.h"

namespace ferrolin {

struct TRecordsetField {
  std::string Name;
  std::string DataType = "string";  // dt:type
  std::string DbType;  // rs:dbtype ("str" for 8-bit text, "currency", "timestamp", ...)
  int MaxLength = 0;   // 0 when unknown
  int Precision = 0;
  int Scale = 0;
  bool Nullable = true;
  bool FixedLength = false;
  bool Long = false;
  bool ReadOnly = false;
};

using TRecordsetValue = std::optional<std::string>;  // no value: NULL
using TRecordsetRow = std::vector<TRecordsetValue>;

class TRecordset {
 public:
  void AddField(TRecordsetField field);
  const std::vector<TRecordsetField>& Fields() const { return fields_; }
  std::vector<TRecordsetField>& Fields() { return fields_; }
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  // The column named `name` without regard to ASCII case, -1 when there is none.
  int FieldIndex(std::string_view name) const;

  // Rows hold one value per field; a row of another width throws std::invalid_argument.
  void AppendRow(TRecordsetRow row);
  std::size_t RecordCount() const { return rows_.size(); }
  const TRecordsetRow& Row(std::size_t row) const { return rows_.at(row); }
  const TRecordsetValue& Value(std::size_t row, int field) const;
  // An unknown field name throws std::out_of_range.
  const TRecordsetValue& Value(std::size_t row, std::string_view field) const;
  void SetValue(std::size_t row, int field, TRecordsetValue value);

  // Typed reads; std::nullopt for NULL or a value that is not of that kind.
  std::optional<std::int64_t> AsInteger(std::size_t row, int field) const;
  std::optional<double> AsFloat(std::size_t row, int field) const;
  std::optional<bool> AsBoolean(std::size_t row, int field) const;       // 1/0, true/false, -1
  std::optional<std::string> AsBytes(std::size_t row, int field) const;  // bin.hex decoded

 private:
  std::vector<TRecordsetField> fields_;
  std::vector<TRecordsetRow> rows_;
};

// Lexical forms for writers: hex digits of raw bytes, and a double that reads back exactly.
std::string FormatBinHex(std::string_view bytes);
std::string FormatFloat(double value);

// Reads a persisted recordset from the whole of `stream` (rewinding it first). An empty stream
// gives false and leaves `recordset` alone; any other failure gives false and no recordset.
bool RecordsetFromStream(TMemoryStream& stream, std::unique_ptr<TRecordset>& recordset);
// The same from XML text; on failure null, with the reason in `error` when given.
std::unique_ptr<TRecordset> RecordsetFromXml(std::string_view xml, std::string* error = nullptr);

// The persisted form of `recordset`, UTF-8, as ADO writes it.
std::string RecordsetToXml(const TRecordset& recordset);

}  // namespace ferrolin
