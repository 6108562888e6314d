#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/CodePage.h"

namespace ferrolin {
namespace {

using namespace std::string_literals;

TEST(CodePageTest, ConvertsBothWaysInTheCommonCodePages) {
  struct Case {
    unsigned codePage;
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {936, "\xC4\xE3\xBA\xC3 ok", u"\u4F60\u597D ok"},
      {1252, "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
      {65001, "\xE4\xBD\xA0 \xF0\x9F\x98\x80", u"\u4F60 \U0001F600"},
      {1200, "A\0\x60\x4F"s, u"A\u4F60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePage);
    EXPECT_EQ(MultiByteToWide(c.codePage, c.bytes), c.text);
    EXPECT_EQ(WideToMultiByte(c.codePage, c.text), c.bytes);
  }
}

TEST(CodePageTest, BadBytesAndMissingCharactersAreReplacedNotFatal) {
  EXPECT_EQ(MultiByteToWide(65001,
                            "a\xFF"
                            "b"),
            u"a\uFFFD"
            "b");
  EXPECT_EQ(MultiByteToWide(936, "a\xC4"), u"a\uFFFD");  // lead byte cut off at the end
  EXPECT_EQ(WideToMultiByte(1252, u"a\u4F60b"), "a?b");
  EXPECT_EQ(WideToMultiByte(1252, u"a\U0001F600b"), "a?b");  // one '?' for a surrogate pair
  EXPECT_EQ(WideToMultiByte(65001, u"a\xD800"), "a?");       // lone surrogate
}

// UTF-8 is converted without iconv when well formed; every result must be what iconv gives, with
// ill-formed sequences replaced as for any other code page.
TEST(CodePageTest, Utf8ReadsAndWritesAsIconvDoes) {
  const std::pair<std::string, std::u16string> reads[] = {
      {"nul\0in"s, u"nul\0in"s},
      {"\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80", u"\u00E9\u4F60\U0001F600"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\uFFFF\U0010FFFF"},
      {"\xEF\xBB\xBFx", u"\uFEFFx"},  // a byte-order mark stays
      {"a\xC0\xAF"
       "b",
       u"a\uFFFD\uFFFD"
       "b"},  // overlong
      {"a\xED\xA0\x80"
       "b",
       u"a\uFFFD\uFFFD\uFFFD"
       "b"},  // a surrogate's code point
      {"a\xF4\x90\x80\x80"
       "b",
       u"a\uFFFD\uFFFD\uFFFD\uFFFD"
       "b"},  // past U+10FFFF
      {"\xE4\xBD"
       "a",
       u"\uFFFD\uFFFD"
       "a"},                      // cut short inside
      {"a\xE4\xBD", u"a\uFFFD"},  // cut short at the end
  };
  for (const auto& [bytes, text] : reads) {
    EXPECT_EQ(MultiByteToWide(65001, bytes), text) << testing::PrintToString(bytes);
  }
  const std::pair<std::u16string, std::string> writes[] = {
      {u"\u00E9\u4F60\U0001F600\uFFFF", "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\xEF\xBF\xBF"},
      {u"a\xDC00"
       "b"s,
       "a?b"},  // a low surrogate alone
      {u"a\xD800"
       "b"s,
       "a?b"},  // a high surrogate without its low one
  };
  for (const auto& [text, bytes] : writes) EXPECT_EQ(WideToMultiByte(65001, text), bytes);
}

TEST(CodePageTest, UnknownCodePagesFail) {
  EXPECT_FALSE(MultiByteToWide(4711, "x").has_value());
  EXPECT_FALSE(WideToMultiByte(4711, u"x").has_value());
  EXPECT_FALSE(CodePageCharsetName(4711).has_value());
  EXPECT_EQ(CodePageCharsetName(936), "CP936");
}

TEST(CodePageTest, SystemAnsiCodePageIs936UnlessTheEnvironmentSaysOtherwise) {
  unsetenv("FERROLIN_ANSI_CODEPAGE");
  EXPECT_EQ(SystemAnsiCodePage(), 936);
  EXPECT_EQ(MultiByteToWide(0, "\xC4\xE3"), u"\u4F60");
  setenv("FERROLIN_ANSI_CODEPAGE", "1252", 1);
  EXPECT_EQ(SystemAnsiCodePage(), 1252);
  EXPECT_EQ(MultiByteToWide(0, "\xC4\xE3"), u"\u00C4\u00E3");
  for (const char* bad : {"", "abc", "0", "70000", "1252x"}) {
    setenv("FERROLIN_ANSI_CODEPAGE", bad, 1);
    EXPECT_EQ(SystemAnsiCodePage(), 936) << bad;
  }
  unsetenv("FERROLIN_ANSI_CODEPAGE");
}

}  // namespace
}  // namespace ferrolin
