/*
 * Tests for TRecordset and its XML rowset form. RecordsetFromXml reads the schema's columns and
 * the data rows, RecordsetToXml writes them back, and RecordsetFromStream reads from a stream in
 * UTF-8 or in UTF-16 with a byte order mark. Typed accessors convert the stored text to integers,
 * floats, booleans or bytes and return nothing when the text is not of that kind. A NULL value is
 * a missing attribute.
 */
#include <gtest/gtest.h>

#include <string>

#include "middleware/formats/Recordset.h"
#include "platform/CodePage.h"

namespace ferrolin {
namespace {

// Shaped like ADO's own output for a SQL Server query, with a pending insert, update and delete.
const char kAdoDocument[] = R"(<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'
	xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'
	xmlns:rs='urn:schemas-microsoft-com:rowset'
	xmlns:z='#RowsetSchema'>
<s:Schema id='RowsetSchema'>
	<s:ElementType name='row' content='eltOnly' rs:CommandTimeout='30' rs:updatable='true'>
		<s:AttributeType name='id' rs:number='1' rs:basetable='Table_installation' rs:keycolumn='true'>
			<s:datatype dt:type='int' dt:maxLength='4' rs:precision='10' rs:fixedlength='true' rs:maybenull='false'/>
		</s:AttributeType>
		<s:AttributeType name='computer' rs:number='2' rs:nullable='true' rs:write='true'>
			<s:datatype dt:type='string' rs:dbtype='str' dt:maxLength='50'/>
		</s:AttributeType>
		<s:AttributeType name='c2' rs:name='city name' rs:number='3' rs:nullable='true' rs:writeunknown='true'>
			<s:datatype dt:type='string' dt:maxLength='20'/>
		</s:AttributeType>
		<s:AttributeType name='fee' rs:number='4' rs:nullable='true'>
			<s:datatype dt:type='number' rs:dbtype='currency' dt:maxLength='8' rs:precision='19' rs:fixedlength='true'/>
		</s:AttributeType>
		<s:AttributeType name='logtime' rs:number='5' rs:nullable='true'>
			<s:datatype dt:type='dateTime' rs:dbtype='timestamp' dt:maxLength='16' rs:scale='3' rs:precision='23' rs:fixedlength='true'/>
		</s:AttributeType>
		<s:AttributeType name='online' rs:number='6' rs:nullable='true'>
			<s:datatype dt:type='boolean' dt:maxLength='2' rs:fixedlength='true'/>
		</s:AttributeType>
		<s:AttributeType name='ratio' rs:number='7' rs:nullable='true'>
			<s:datatype dt:type='float' dt:maxLength='8' rs:precision='15' rs:fixedlength='true'/>
		</s:AttributeType>
		<s:AttributeType name='mac' rs:number='8' rs:nullable='true'>
			<s:datatype dt:type='bin.hex' dt:maxLength='6'/>
		</s:AttributeType>
		<s:AttributeType name='big' rs:number='9' rs:nullable='true'>
			<s:datatype dt:type='i8' dt:maxLength='8' rs:precision='19' rs:fixedlength='true'/>
		</s:AttributeType>
		<s:extends type='rs:rowbase'/>
	</s:ElementType>
</s:Schema>
<rs:data>
	<z:row id='1' computer='PC-&apos;01&apos; &amp; co' c2='上海' fee='12.5000' logtime='2026-12-12T15:23:25'
		 online='True' ratio='0.25' mac='00a0C91e6bF2' big='-9007199254740993'/>
	<z:row id='2'/>
	<rs:insert>
		<z:row id='3' computer='new' online='0'/>
	</rs:insert>
	<rs:update>
		<rs:original>
			<z:row id='4' computer='before'/>
		</rs:original>
		<z:row id='4' computer='after'/>
	</rs:update>
	<rs:delete>
		<z:row id='5' computer='gone'/>
	</rs:delete>
</rs:data>
</xml>)";

// Builds a field with a name and type; an optional callback then sets the remaining attributes.
TRecordsetField Field(std::string name, std::string type,
                      void (*adjust)(TRecordsetField&) = nullptr) {
  TRecordsetField field;
  field.Name = std::move(name);
  field.DataType = std::move(type);
  if (adjust) adjust(field);
  return field;
}

TEST(Recordset, ReadsAnAdoStyleDocument) {
  std::string error;
  const auto rs = RecordsetFromXml(kAdoDocument, &error);
  ASSERT_TRUE(rs) << error;
  ASSERT_EQ(9, rs->FieldCount());
  const TRecordsetField& id = rs->Fields()[0];
  EXPECT_EQ("int", id.DataType);
  EXPECT_EQ(4, id.MaxLength);
  EXPECT_EQ(10, id.Precision);
  EXPECT_TRUE(id.FixedLength);
  EXPECT_FALSE(id.Nullable);
  // Only this column lacks both rs:write and rs:writeunknown, and only it reads as read-only.
  EXPECT_TRUE(id.ReadOnly);
  EXPECT_EQ("str", rs->Fields()[1].DbType);
  EXPECT_FALSE(rs->Fields()[1].ReadOnly);
  // rs:name gives the field's Name, so FieldIndex finds "city name" regardless of case, and the
  // element name c2 is not found.
  EXPECT_EQ("city name", rs->Fields()[2].Name);
  EXPECT_FALSE(rs->Fields()[2].ReadOnly);
  EXPECT_EQ(3, rs->Fields()[4].Scale);
  EXPECT_EQ(2, rs->FieldIndex("CITY NAME"));
  EXPECT_EQ(-1, rs->FieldIndex("c2"));

  // Rows under rs:delete and rs:original are not counted.
  ASSERT_EQ(4u, rs->RecordCount());  // two rows, the insert and the update's new values
  EXPECT_EQ(1, rs->AsInteger(0, 0));
  // XML entities in attributes are decoded.
  EXPECT_EQ("PC-'01' & co", rs->Value(0, "computer"));
  EXPECT_EQ("上海", rs->Value(0, "city name"));
  EXPECT_EQ(12.5, rs->AsFloat(0, 3));
  EXPECT_EQ("2026-12-12T15:23:25", rs->Value(0, 4));
  EXPECT_EQ(true, rs->AsBoolean(0, 5));
  EXPECT_EQ(0.25, rs->AsFloat(0, 6));
  // Mixed-case hex digits decode to the same bytes.
  EXPECT_EQ(std::string("\x00\xa0\xc9\x1e\x6b\xf2", 6), rs->AsBytes(0, 7));
  // This is 2^53 + 1, which a double cannot hold, so the integer read must stay integral.
  EXPECT_EQ(-9007199254740993LL, rs->AsInteger(0, 8));
  // The row with id 2 has only an id, so every other field is NULL.
  for (int field = 1; field < 9; ++field) EXPECT_FALSE(rs->Value(1, field)) << field;  // NULL
  // The inserted row's online='0' reads as false, while 'True' reads as true.
  EXPECT_EQ(false, rs->AsBoolean(2, 5));
  EXPECT_EQ("after", rs->Value(3, "computer"));
}

TEST(Recordset, TypedReadsRejectWhatIsNotOfTheirKind) {
  TRecordset rs;
  rs.AddField(Field("v", "string"));
  // None of these texts nor a NULL is an integer, float or boolean.
  for (const char* text : {"abc", "1.5x", "0xz", ""}) rs.AppendRow({text});
  rs.AppendRow({std::nullopt});
  for (std::size_t row = 0; row < rs.RecordCount(); ++row) {
    EXPECT_FALSE(rs.AsInteger(row, 0)) << row;
    EXPECT_FALSE(rs.AsFloat(row, 0)) << row;
    EXPECT_FALSE(rs.AsBoolean(row, 0)) << row;
  }
  EXPECT_FALSE(rs.AsBytes(1, 0));  // odd length
  EXPECT_FALSE(rs.AsBytes(2, 0));  // not hex
  // Empty text is valid hex for zero bytes.
  EXPECT_EQ("", rs.AsBytes(3, 0));
  // A row whose value count differs from the field count throws, and so does an unknown column
  // name.
  EXPECT_THROW(rs.AppendRow({"a", "b"}), std::invalid_argument);
  EXPECT_THROW(rs.Value(0, "nope"), std::out_of_range);
}

// Round-trips awkward field names: a duplicate, a leading digit, a space, "xmlns" and non-ASCII.
// It also covers values containing quotes, markup, tabs and line breaks, along with NULLs.
TEST(Recordset, WriterAndReaderRoundTrip) {
  TRecordset rs;
  rs.AddField(
      Field("id", "i8", [](TRecordsetField& f) { f.Nullable = false, f.FixedLength = true; }));
  rs.AddField(
      Field("text", "string", [](TRecordsetField& f) { f.DbType = "str", f.MaxLength = 255; }));
  rs.AddField(Field("Order Date", "dateTime", [](TRecordsetField& f) { f.ReadOnly = true; }));
  rs.AddField(Field("c0", "float"));
  rs.AddField(
      Field("text", "bin.hex", [](TRecordsetField& f) { f.Long = true; }));  // a duplicate name
  rs.AddField(Field("2nd", "number", [](TRecordsetField& f) { f.Precision = 18, f.Scale = 4; }));
  rs.AddField(Field("xmlns", "boolean"));
  rs.AddField(Field("名称", "string"));
  // FormatFloat and FormatBinHex produce the text form that the typed readers parse back; 0.1
  // returns exactly.
  rs.AppendRow({"1", "plain", "2026-12-12T15:23:25", FormatFloat(0.1),
                FormatBinHex(std::string("\x00\xff", 2)), "12.3456", "1", "货运"});
  rs.AppendRow({"2", "quotes ' \" <tag> & amp; \ttab\nline\r\nend", std::nullopt,
                FormatFloat(-1e300), "", std::nullopt, "0", std::nullopt});
  rs.AppendRow({"3", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt});

  const std::string xml = RecordsetToXml(rs);
  std::string error;
  const auto back = RecordsetFromXml(xml, &error);
  ASSERT_TRUE(back) << error << "\n" << xml;
  ASSERT_EQ(rs.FieldCount(), back->FieldCount());
  for (int i = 0; i < rs.FieldCount(); ++i) {
    const TRecordsetField &a = rs.Fields()[i], &b = back->Fields()[i];
    EXPECT_EQ(a.Name, b.Name) << i;
    EXPECT_EQ(a.DataType, b.DataType) << i;
    EXPECT_EQ(a.DbType, b.DbType) << i;
    EXPECT_EQ(a.MaxLength, b.MaxLength) << i;
    EXPECT_EQ(a.Precision, b.Precision) << i;
    EXPECT_EQ(a.Scale, b.Scale) << i;
    EXPECT_EQ(a.Nullable, b.Nullable) << i;
    EXPECT_EQ(a.FixedLength, b.FixedLength) << i;
    EXPECT_EQ(a.Long, b.Long) << i;
    EXPECT_EQ(a.ReadOnly, b.ReadOnly) << i;
  }
  ASSERT_EQ(rs.RecordCount(), back->RecordCount());
  // Row equality also separates NULL from the empty string, as in row 3's "text".
  for (std::size_t r = 0; r < rs.RecordCount(); ++r) EXPECT_EQ(rs.Row(r), back->Row(r)) << r;
  EXPECT_EQ(0.1, back->AsFloat(0, 3));
  EXPECT_EQ(std::string("\x00\xff", 2), back->AsBytes(0, 4));

  // The conventional prefixes, NULL as a missing attribute, odd names carried in rs:name.
  EXPECT_EQ(0u, xml.find("<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
                         "xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' "
                         "xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'>"));
  // In row 3, the NULL fields are left out, while the empty string is written as text=''.
  EXPECT_NE(std::string::npos, xml.find("<z:row id='3' text='' />"));
  // A name with a space is carried in rs:name, while a non-ASCII name is written directly as name.
  EXPECT_NE(std::string::npos, xml.find("rs:name='Order Date'"));
  EXPECT_NE(std::string::npos, xml.find("name='名称'"));
}

TEST(Recordset, EmptyRecordsetsRoundTrip) {
  TRecordset no_rows;
  no_rows.AddField(Field("a", "int"));
  // Covers a recordset with a column but no rows, and one with neither. The heap one is deleted in
  // the loop, while the stack one is skipped.
  for (const TRecordset* rs : {&no_rows, new TRecordset()}) {
    const auto back = RecordsetFromXml(RecordsetToXml(*rs));
    ASSERT_TRUE(back);
    EXPECT_EQ(rs->FieldCount(), back->FieldCount());
    EXPECT_EQ(0u, back->RecordCount());
    if (rs != &no_rows) delete rs;
  }
}

TEST(Recordset, FromStreamRewindsAndReportsFailures) {
  TMemoryStream stream(kAdoDocument);
  // The stream starts at its end, so the successful read shows that RecordsetFromStream rewinds
  // first.
  stream.Seek(stream.Size());
  std::unique_ptr<TRecordset> rs;
  ASSERT_TRUE(RecordsetFromStream(stream, rs));
  EXPECT_EQ(4u, rs->RecordCount());

  // ADO can also be asked for UTF-16 with a byte order mark.
  std::string utf16 = "\xFF\xFE";
  // Each UTF-16 unit is written low byte first, after the FF FE mark.
  for (char16_t unit : Utf8ToWide(kAdoDocument)) utf16 += {char(unit & 0xFF), char(unit >> 8)};
  TMemoryStream wide(utf16);
  ASSERT_TRUE(RecordsetFromStream(wide, rs));
  EXPECT_EQ("上海", rs->Value(0, "city name"));

  TMemoryStream empty;
  auto kept = std::make_unique<TRecordset>();
  TRecordset* before = kept.get();
  // An empty stream fails without creating a recordset, so `kept` still holds the same object.
  EXPECT_FALSE(RecordsetFromStream(empty, kept));
  EXPECT_EQ(before, kept.get());  // nothing created, nothing replaced

  TMemoryStream garbage(std::string("<xml><s:Schema"));
  // A truncated document also fails, and this time `kept` is reset to null.
  EXPECT_FALSE(RecordsetFromStream(garbage, kept));
  EXPECT_EQ(nullptr, kept);
}

TEST(Recordset, MalformedDocumentsAreRefused) {
  const std::string doc = kAdoDocument;
  // Returns the document with the first occurrence of `from` replaced by `to`.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = doc;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    const char* what;
    std::string xml;
  } cases[] = {
      {"not xml", "rows: 1, 2, 3"},
      {"cut short", doc.substr(0, doc.size() / 2)},
      {"wrong root", replaced("<xml ", "<data ")},
      {"no schema", replaced("s:Schema id", "s:Schemata id")},
      {"no data", replaced("<rs:data>", "<rs:rows>")},
      {"column twice", replaced("name='mac'", "name='id'")},
      {"column without name", replaced("name='mac'", "name=''")},
      {"bad column number", replaced("rs:number='2'", "rs:number='two'")},
  };
  // Each broken document must be refused with a non-empty error text.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(RecordsetFromXml(c.xml, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

}  // namespace
}  // namespace ferrolin
