/*
 * Pins down helpers shared by the key-value formats: trimming, keyed hex decoding with its worked
 * results and errors, the IPv4 text check, and the text for errno.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "middleware/formats/KvCommon.h"

namespace ferrolin {
namespace {

using namespace std::string_literals;

TEST(KvCommonTest, TrimTextRemovesControlsAndSpacesAtBothEndsOnly) {
  EXPECT_EQ(TrimText("\tabc\r "), "abc");
  EXPECT_EQ(TrimText("   "), "");
  // The s suffix keeps the leading NUL inside the string; without it the literal would end at that
  // NUL.
  EXPECT_EQ(TrimText("\0a b\x01"s), "a b");
  EXPECT_EQ(TrimText("\xA0x\xA0"), "\xA0x\xA0");  // high bytes are not blanks
}

// Data is read as hex in pairs and the key characters repeat over the output. Each row fixes one
// exact output, so any change to the decoding must keep all of them.
TEST(KvCommonTest, DecodeKeyedHexWorkedExamples) {
  struct Case {
    const char* data;
    const char* key;
    std::string expected;
  };
  const Case cases[] = {
      {"", "1", ""},
      {"104120", "1", "\x60\xCF"},         // above the seed, then wrapping below it
      {"1021", "1", "\xFF"},               // equal to the seed gives 255
      {"10412", "1", "\x60"},              // a fifth character is ignored
      {"104", "1", "\x25"},                // a third character alone is read
      {"00414241", "AB", "\xFF\xBE\xBD"},  // the key repeats
      {"0a4B", "1", "\x70"},               // either letter case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeKeyedHex(c.data, c.key), c.expected) << c.data;
  }
}

TEST(KvCommonTest, DecodeKeyedHexRaisesTheConversionError) {
  // A lone digit, a first pair on its own, non-hex digits and a blank all raise EConvertError,
  // although empty data decodes to nothing.
  for (const char* data : {"1", "10", "1041zz", "g041", "10 4"}) {
    EXPECT_THROW(DecodeKeyedHex(data, "1"), EConvertError) << data;
  }
}

TEST(KvCommonTest, IsIPv4TextFollowsTheSettingsRules) {
  // Each row is an exact expected answer, so any change to the check must keep every row, border
  // cases included.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.10", true}, {"0.0.0.0", false},  {"1.2.3.256", true},
      {"1.2.256.4", false},   {"1..2.3", false},   {"1.2.3.4.", false},
      {"1.2.3", false},       {"1234.5.6", false}, {"12.34.5", true},
      {".1.2.3.4", false},    {"1.2.3.4a", false}, {"255.255.255.255", true},
      {"1.2.3.4567", false},  {"1.2.3.4 ", false}, {"255.255.255.2555", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(IsIPv4Text(text), expected) << text;
  }
}

TEST(KvCommonTest, SystemErrorTextDescribesErrno) {
  // SystemErrorText describes the current errno and returns UTF-16 text.
  errno = ENOENT;
  EXPECT_EQ(SystemErrorText(), u"No such file or directory");
}

}  // namespace
}  // namespace ferrolin
