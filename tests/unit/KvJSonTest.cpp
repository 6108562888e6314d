#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "middleware/formats/KvJSon.h"

namespace ferrolin {
namespace {

// Standard JSON form of the list. The first FileVersion is a number and the second a quoted
// string, so their texts read back as 2.5 and 2.50.
const char kStrictModuleList[] = R"({
  "ModuleList": [
    {"FileName": "Tarvello.exe", "FileType": "exe", "FileVersion": 2.5},
    {"FileName": "libcef.dll", "FileType": "dll", "FileVersion": "2.50"}
  ]
})";

// The same list the way people write it by hand.
const char kLenientModuleList[] = R"(# module list
// written by hand
{ modulelist = [
    { 'FileName' : 'Tarvello.exe'; FileType => exe, FileVersion: 2.5, },
    /* second */ {FileName:libcef.dll,FileType:"dll",FileVersion:'2.50'},
  ],
})";

// Returns the what() text of the ParseException that FromText throws, or "no error" when the text
// parses. Any other exception type escapes to the test.
std::string ParseError(const std::string& text) {
  try {
    TKvJSon::FromText(text);
  } catch (const ParseException& e) {
    return e.what();
  }
  return "no error";
}

// Same pattern as ParseError, but for any exception type and any callable. It is used where the
// throwing call is a lookup rather than a parse.
template <typename Exception, typename Call>
std::string ErrorOf(Call call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

// Both texts must give the same tree. Keys are looked up in a different case than written
// (modulelist, filetype) because member lookup ignores case. The lenient text uses comments,
// single quotes, bare words, the =, => and ; separators, and trailing commas.
TEST(KvJSon, StrictAndLenientModuleListsReadTheSame) {
  for (const char* text : {kStrictModuleList, kLenientModuleList}) {
    const TKvJSon json = TKvJSon::FromText(text);
    const TKvJSonArray& modules = json.MemberArray("modulelist");
    ASSERT_EQ(2, modules.ElementCount()) << text;
    EXPECT_EQ("Tarvello.exe", modules.ElementObject(0).MemberText("FileName"));
    EXPECT_EQ("exe", modules.ElementObject(0).MemberText("filetype"));
    EXPECT_EQ("2.5", modules.ElementObject(0).MemberText("FileVersion"));
    EXPECT_EQ("libcef.dll", modules.ElementObject(1).MemberText("FileName"));
    EXPECT_EQ("2.50", modules.ElementObject(1).MemberText("FileVersion"));
  }
}

// Each token is wrapped as the value of key v, so only the token's own reading is checked: the
// value class and its printed text.
TEST(KvJSon, UnquotedTokensBecomeTheRightValues) {
  struct Case {
    const char* token;
    const char* class_name;
    const char* text;
  } cases[] = {
      {"0", "_Integer", "0"},
      {"0x1F", "_Integer", "31"},
      {"0XFFFFFFFF", "_Integer", "-1"},
      {"0x123456789", "_String", "0x123456789"},
      {"0x", "_String", "0x"},
      {"0xZZ", "_String", "0xZZ"},
      {"5", "_Double", "5"},
      {"-2.50", "_Double", "-2.5"},
      {"+.5", "_Double", "0.5"},
      {"1e20", "_Double", "1E20"},
      {"0.0000015", "_Double", "1.5E-6"},
      {"123456789012345678", "_Double", "1.23456789012346E17"},
      {"0.1", "_Double", "0.1"},
      {"1.2.3", "_String", "1.2.3"},
      {"-inf", "_String", "-inf"},
      {"TRUE", "_Boolean", "true"},
      {"False", "_Boolean", "false"},
      {"NULL", "_NULL", "null"},
      {"  two words  ", "_String", "two words"},
      {"中文", "_String", "中文"},
  };
  // Readings the table pins down. 0x1F and 0XFFFFFFFF give 32-bit integers, the latter wrapping to
  // -1, while nine hex digits, no digits or non-hex digits stay text. "0" is an integer but other
  // plain numbers are doubles. Doubles print with an upper-case E and at most 15 significant
  // digits, so 123456789012345678 becomes 1.23456789012346E17. Keywords ignore case, and outer
  // blanks are trimmed while inner ones are kept.
  for (const auto& c : cases) {
    const TKvJSon json = TKvJSon::FromText(std::string("{v:") + c.token + "}");
    const TKvJSonAbstractObject& value = json.MemberValue("v");
    EXPECT_STREQ(c.class_name, value.ClassName()) << c.token;
    EXPECT_EQ(c.text, value.ToString()) << c.token;
  }
}

// true, false and null are single shared objects: the parsed tree points at TKvJSonBoolean::True()
// and TKvJSonNull::Null() instead of owning its own.
TEST(KvJSon, TrueFalseAndNullAreSharedInstances) {
  const TKvJSon json = TKvJSon::FromText("{a:true,b:null,c:[false,true]}");
  EXPECT_EQ(&TKvJSonBoolean::True(), &json.MemberValue("a"));
  EXPECT_EQ(&TKvJSonNull::Null(), &json.MemberValue("b"));
  EXPECT_EQ(&TKvJSonBoolean::True(), json.MemberArray("c").Element(1));
  TKvJSonValue copy = json.Copy();  // freeing the copy must leave the shared ones alone
  copy.reset();
  // Printing the shared true after the copy is freed shows it was not destroyed along with the
  // copy.
  EXPECT_EQ("true", TKvJSonBoolean::True().ToString());
}

TEST(KvJSon, StringEscapesAndDroppedCharacters) {
  struct Case {
    std::string literal;
    std::string text;
  } cases[] = {
      {R"("a\tb\nc\rd\fe")", "a\tb\nc\rd\fe"},
      {R"("\b\/\\\"\'")", "b/\\\"'"},
      {"\"line\r\nbreak\"", "linebreak"},
      {std::string("\"nul\0byte\"", 10), "nulbyte"},
      {R"("\u0041\u00e9")", std::string("A\xA8\xA6")},         // GBK for U+00E9
      {R"("\u4e2d\u6587")", std::string("\xD6\xD0\xCE\xC4")},  // 中文 in GBK
  };
  setenv("FERROLIN_ANSI_CODEPAGE", "936", 1);
  for (const auto& c : cases) {
    const TKvJSon json = TKvJSon::FromText("{v:" + c.literal + "}");
    EXPECT_EQ(c.text, json.MemberText("v")) << c.literal;
  }
}

// A leading comma or two commas in a row leave an absent element (nullptr), while one trailing
// comma adds none, so [,1,,2,] holds four elements. ToString prints absent slots as empty, and the
// loop checks that reparsing that text keeps the count.
TEST(KvJSon, AbsentElementsAndTrailingSeparators) {
  const TKvJSon json = TKvJSon::FromText("{a:[,1,,2,],b:[],c:[1 2;3 4]}");
  const TKvJSonArray& a = json.MemberArray("a");
  ASSERT_EQ(4, a.ElementCount());
  EXPECT_EQ(nullptr, a.Element(0));
  EXPECT_EQ("1", a.Element(1)->ToString());
  EXPECT_EQ(nullptr, a.Element(2));
  EXPECT_EQ(0, json.MemberArray("b").ElementCount());
  EXPECT_EQ("[,1,,2]", a.ToString());
  for (const char* text : {"[,]", "[1,,]", "[,1,, ,]"}) {
    const TKvJSon once = TKvJSon::FromText(std::string("{a:") + text + "}");
    const TKvJSon twice = TKvJSon::FromText(once.ToString());
    EXPECT_EQ(once.MemberArray("a").ElementCount(), twice.MemberArray("a").ElementCount()) << text;
  }
  // Inside arrays, ; separates elements like a comma does. An array read as member text prints as
  // JSON with its bare tokens quoted.
  EXPECT_EQ("[\"1 2\",\"3 4\"]", json.MemberText("c"));  // blanks stay inside tokens
}

// Keys compare without case. A later duplicate is still kept as a member (four in all), but lookup
// returns the first. Keys written as a number or as true are plain text.
TEST(KvJSon, KeysMatchWithoutCaseAndTheFirstDuplicateWins) {
  const TKvJSon json = TKvJSon::FromText("{Name:first,NAME:second,1:one,true:yes}");
  EXPECT_EQ("first", json.MemberText("name"));
  EXPECT_EQ("one", json.MemberText("1"));
  EXPECT_EQ("yes", json.MemberText("true"));
  EXPECT_EQ(4u, json.Members().size());
}

// ToString quotes every key, escapes quotes and backslashes, prints 0x10 as 16 and an empty object
// as {}. Its output must parse back to the same text.
TEST(KvJSon, TextFormOfContainersReadsBack) {
  const TKvJSon json = TKvJSon::FromText(R"({'a "q"':[1.5,'x\\y',{n:null}],b:0x10,c:{}})");
  const std::string text = json.ToString();
  EXPECT_EQ(R"({"a \"q\"":[1.5,"x\\y",{"n":null}],"b":16,"c":{}})", text);
  EXPECT_EQ(text, TKvJSon::FromText(text).ToString());
  EXPECT_EQ(R"([1.5,"x\\y",{"n":null}])", json.MemberText("A \"Q\""));
  // Empty input parses to the same text as a default-constructed TKvJSon.
  EXPECT_EQ(TKvJSon().ToString(), TKvJSon::FromText("").ToString());
}

TEST(KvJSon, SyntaxErrorsNameTheirReasonAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"[1]", "A TKvJSon must begin with \"{\" at character 2"},
      {"   ", "A TKvJSon must begin with \"{\""},
      {"{a:1", "Expected a \",\" or \"}\""},
      {"{a:1,", "A TKvJSon must end with \"}\""},
      {"{", "A TKvJSon must end with \"}\""},
      {"{a 1}", "Expected a \":\" after a key"},
      {"{a:1 \"b\":2}", "Expected a \",\" or \"}\""},
      {"{a:[1 \"x\"]}", "Expected a \",\" or \"]\""},
      {"{a:[", "Missing value."},
      {"{a:}", "Missing value."},
      {"{:1}", "Missing value."},
      {"{a:1 /* open", "Unclosed comment."},
      {"{a:'open", "Unterminated string."},
      {"{a:\"x\\", "Unterminated string."},
      {"{a:\"\\u12\"}", "Illegal \\u escape."},
      {"{a:\"\\u12", "Illegal \\u escape."},
      {std::string(600, '['), "A TKvJSon must begin with"},
      {"{a:" + std::string(600, '['), "Nesting too deep."},
  };
  // Only the start of each message is compared (find must return 0), so a position or detail after
  // the reason does not matter. 600 brackets at top level fail the opening-brace check first,
  // while inside an object they hit the nesting limit.
  for (const auto& c : cases) {
    const std::string message = ParseError(c.text);
    EXPECT_EQ(0u, message.find(c.message)) << c.text << " -> " << message;
  }
  // Position() of the unexpected second key is 7 in this text.
  try {
    TKvJSon::FromText("{a:1 \"b\":2}");
  } catch (const ParseException& e) {
    EXPECT_EQ(7u, e.Position());
  }
}

// The list is [{x:1},7,,]. The trailing comma adds nothing, so it holds three elements and index 2
// is absent. An absent element, a negative index, index 3 and a _Double where an object is wanted
// each raise NoSuchElementException.
TEST(KvJSon, AccessErrors) {
  const TKvJSon json = TKvJSon::FromText("{list:[{x:1},7,,],text:abc}");
  const TKvJSonArray& list = json.MemberArray("LIST");
  // An empty key raises NullPointerException rather than the not-found error.
  EXPECT_EQ("Null key", ErrorOf<NullPointerException>([&] { json.MemberValue(""); }));
  EXPECT_EQ("TKvJSon[\"nope\"] not found.",
            ErrorOf<NoSuchElementException>([&] { json.MemberText("nope"); }));
  EXPECT_EQ("TKvJSon[\"text\"] is not a TKvJSonArray.",
            ErrorOf<NoSuchElementException>([&] { json.MemberArray("text"); }));
  EXPECT_EQ("TKvJSonArray[-1] not found.",
            ErrorOf<NoSuchElementException>([&] { list.ElementObject(-1); }));
  EXPECT_EQ("TKvJSonArray[3] not found.",
            ErrorOf<NoSuchElementException>([&] { list.ElementObject(list.ElementCount()); }));
  EXPECT_EQ("TKvJSonArray[2] not found.",
            ErrorOf<NoSuchElementException>([&] { list.ElementObject(2); }));
  EXPECT_EQ("TKvJSonArray[1] is not a TKvJSon is _Double",
            ErrorOf<NoSuchElementException>([&] { list.ElementObject(1); }));
  // A subclass that overrides only ToString and ClassName inherits a Copy that throws
  // NotImplementedFeature.
  EXPECT_EQ("Not imp", ErrorOf<NotImplementedFeature>([&] {
              struct Plain : TKvJSonAbstractObject {
                std::string ToString() const override { return ""; }
                const char* ClassName() const override { return "Plain"; }
              } plain;
              plain.Copy();
            }));
}

class KvJSonFile : public ::testing::Test {
 protected:
  // Writes in binary mode so the file holds exactly the given bytes, and returns the full path
  // under the test temp folder.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

// FromFile's second argument decides what a missing file does: true throws "File not found!",
// false returns an object with no members.
TEST_F(KvJSonFile, ReadsFilesAndReportsMissingOrBadOnes) {
  const std::string good = Write("config.mcf", kLenientModuleList);
  EXPECT_EQ("Tarvello.exe", TKvJSon::FromFile(good, true)
                                .MemberArray("ModuleList")
                                .ElementObject(0)
                                .MemberText("FileName"));

  const std::string missing = ::testing::TempDir() + "no-such.mcf";
  EXPECT_EQ("File not found!",
            ErrorOf<std::runtime_error>([&] { TKvJSon::FromFile(missing, true); }));
  EXPECT_TRUE(TKvJSon::FromFile(missing, false).Members().empty());

  // Markup, an unclosed comment and a folder path must each surface as a runtime_error saying
  // "Read from file error!", not as the parser's own exception. Catching ParseException first
  // makes such a leak a failure of its own.
  for (const std::string& path :
       {Write("bad.mcf", "<html>not json</html>"), Write("comment.mcf", "{a:1 /* never closed"),
        ::testing::TempDir()}) {
    try {
      TKvJSon::FromFile(path, true);
      ADD_FAILURE() << path;
    } catch (const ParseException&) {
      ADD_FAILURE() << "the parse error must be replaced: " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("Read from file error!", e.what()) << path;
    }
  }
}

}  // namespace
}  // namespace ferrolin
