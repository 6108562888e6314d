/*
 * Unit tests for TKvParcel, a keyed store of typed goods that saves to a flat binary image. The
 * helpers build images byte by byte: a header holding the goods count and data length as
 * little-endian 32-bit words, then one 40-byte record per goods with the newest first, then the
 * values in put order. A packet is the image's decimal length, a CR, then the image. Tests compare
 * saved images with built ones and load crafted ones. They also cover puts, gets, name matching,
 * the goods limit, the wide-text envelope, encryption and streams.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "middleware/formats/KvParcel.h"

namespace ferrolin {
namespace {

using namespace std::string_literals;

// Little-endian 32-bit word: v = 107 gives the bytes 6B 00 00 00.
std::string U32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Reads back what U32 writes, starting at byte at. The loop takes the highest byte first and
// shifts it up by 8 each round.
std::uint32_t ReadU32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A goods record as the image holds it.
std::string Record(std::string name, std::uint8_t type, std::uint32_t offset, std::uint32_t size) {
  // The name is padded with spaces to 30 bytes, followed by a 0x01 byte, the type byte, the offset
  // and the size: 40 bytes in all. The offset counts from the start of the data area.
  name.resize(30, ' ');
  return name + "\x01"s + static_cast<char>(type) + U32(offset) + U32(size);
}

// newestFirst must list the records in reverse put order, as the parcel writes them.
std::string Image(const std::vector<std::string>& newestFirst, const std::string& data) {
  std::string image = U32(static_cast<std::uint32_t>(newestFirst.size())) +
                      U32(static_cast<std::uint32_t>(data.size()));
  for (const auto& r : newestFirst) image += r;
  return image + data;
}

// Saves through a memory stream and returns the raw image, without the packet's length prefix.
std::string Saved(const TKvParcel& parcel) {
  TMemoryStream stream;
  EXPECT_TRUE(parcel.SaveToStream(stream));
  return stream.Bytes();
}

// PreparePacket returns a pointer into the parcel's own buffer, and PacketSize says how many bytes
// of it belong to the packet.
std::string Packet(TKvParcel& parcel) {
  const char* first = parcel.PreparePacket();
  return std::string(first, parcel.PacketSize());
}

// Offsets and sizes of the saved image's records, in index order, must tile the data area.
void ExpectConsecutive(const TKvParcel& parcel) {
  const std::string image = Saved(parcel);
  const std::uint32_t count = ReadU32(image, 0);
  const std::uint32_t length = ReadU32(image, 4);
  // The image length is the 8-byte header plus 40 bytes per record plus the data length.
  ASSERT_EQ(image.size(), 8 + 40 * count + length);
  std::uint32_t next = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Records are stored newest first, so goods i in put order sits at slot count-1-i. A record
    // holds its offset at byte 32 and its size at byte 36.
    const std::size_t record = 8 + 40 * (count - 1 - i);
    EXPECT_EQ(ReadU32(image, record + 32), next) << "goods " << i;
    next += ReadU32(image, record + 36);
  }
  EXPECT_EQ(next, length);
}

class KvParcelTest : public ::testing::Test {
 protected:
  // Removes the code page variable so that code page 0 falls back to the default, which the
  // envelope test relies on.
  void SetUp() override { unsetenv("FERROLIN_ANSI_CODEPAGE"); }
  TKvParcel parcel;
};

// An empty parcel's image is a zero count and a zero length, and its packet is "8\r" followed by
// those bytes. Loading that image also drops the goods put just before.
TEST_F(KvParcelTest, EmptyParcelSavesToEightZeroBytesAndLoadsBack) {
  EXPECT_EQ(Saved(parcel), std::string(8, '\0'));
  std::string packet;
  ASSERT_TRUE(parcel.SaveToPacket(packet));
  EXPECT_EQ(packet, "8\r" + std::string(8, '\0'));
  EXPECT_EQ(Packet(parcel), packet);
  parcel.PutIntegerGoods("x", 1);
  EXPECT_TRUE(parcel.LoadFromBuffer(std::string(8, '\0')));
  EXPECT_EQ(parcel.GoodsCount(), 0u);
  EXPECT_FALSE(parcel.GoodsExists("x"));
}

// 8-byte header + 40-byte record + 4-byte value = 52, the number the packet starts with.
TEST_F(KvParcelTest, OneIntegerGoodsIsA52BytePacket) {
  parcel.PutIntegerGoods("TaskId", 107);
  const std::string expected = "52\r" + Image({Record("TaskId", gtInteger, 0, 4)}, U32(107));
  std::string packet;
  ASSERT_TRUE(parcel.SaveToPacket(packet));
  EXPECT_EQ(packet, expected);
  EXPECT_EQ(Packet(parcel), expected);
}

// Values sit back to back in put order: RequestId at 0-3, sql at 4-11, flag at 12, SessionId at
// 13-20 and blob at 21-22. Integers are little-endian (-2 as FFFFFFFE) and a boolean takes one
// byte. GoodsAt counts in put order, so index 1 is sql, and an index past the end gives Type -1.
TEST_F(KvParcelTest, ImageHoldsRecordsNewestFirstAndValuesInPutOrder) {
  parcel.PutIntegerGoods("RequestId", -2);
  parcel.PutStringGoods("sql", "select 1");
  parcel.PutBooleanGoods("flag", true);
  parcel.PutInt64Goods("SessionId", 0x0102030405060708);
  parcel.PutBinaryGoods("blob", "\0\1"s);
  const std::string data =
      U32(0xFFFFFFFE) + "select 1" + "\x01" + "\x08\x07\x06\x05\x04\x03\x02\x01" + "\0\1"s;
  const std::string expected =
      Image({Record("blob", gtBinary, 21, 2), Record("SessionId", gtInt64, 13, 8),
             Record("flag", gtBoolean, 12, 1), Record("sql", gtString, 4, 8),
             Record("RequestId", gtInteger, 0, 4)},
            data);
  EXPECT_EQ(Saved(parcel), expected);
  EXPECT_EQ(Packet(parcel), std::to_string(expected.size()) + "\r" + expected);

  TKvParcel loaded;
  ASSERT_TRUE(loaded.LoadFromBuffer(expected));
  EXPECT_EQ(loaded.GetIntegerGoods("RequestId"), -2);
  EXPECT_EQ(loaded.GetStringGoods("sql"), "select 1");
  EXPECT_TRUE(loaded.GetBooleanGoods("flag"));
  EXPECT_EQ(loaded.GetInt64Goods("SessionId"), 0x0102030405060708);
  EXPECT_EQ(loaded.GetBinaryGoods("blob"), "\0\1"s);
  EXPECT_EQ(loaded.GoodsType("blob"), gtBinary);
  EXPECT_EQ(loaded.GoodsType("none"), -1);
  const TGoodsEntry second = loaded.GoodsAt(1);
  EXPECT_EQ(second.Name, "sql");
  EXPECT_EQ(second.Type, gtString);
  EXPECT_EQ(second.Value, "select 1");
  EXPECT_EQ(loaded.GoodsAt(5).Type, -1);
}

// Each string is 300 bytes longer than the last, up to 38,100 bytes. Both packet forms are
// compared after the 1st, 2nd and 128th put; the last uses every record slot.
TEST_F(KvParcelTest, PreparedPacketMatchesSavedPacketUpToTheFullTable) {
  for (int i = 0; i < 128; ++i) {
    parcel.PutStringGoods("g" + std::to_string(i), std::string(i * 300, 'a' + i % 26));
    if (i == 0 || i == 1 || i == 127) {
      std::string packet;
      ASSERT_TRUE(parcel.SaveToPacket(packet));
      EXPECT_EQ(Packet(parcel), packet) << i + 1 << " goods";
    }
  }
}

// Changing a string's length must shift the later values so their offsets still tile the data
// area. Each new length is tried against the same neighbours.
TEST_F(KvParcelTest, ReplacingAStringKeepsOtherValuesAndConsecutiveOffsets) {
  parcel.PutStringGoods("a", "first");
  parcel.PutStringGoods("b", "second");
  parcel.PutIntegerGoods("c", 42);
  parcel.PutStringGoods("d", "fourth");
  for (const std::string& value :
       {"a much longer second value"s, "2"s, ""s, std::string(20000, 'z')}) {
    SCOPED_TRACE(value.size());
    parcel.PutStringGoods("b", value);
    EXPECT_EQ(parcel.GetStringGoods("a"), "first");
    EXPECT_TRUE(parcel.GetStringGoods("b") == value);
    EXPECT_EQ(parcel.GetIntegerGoods("c"), 42);
    EXPECT_EQ(parcel.GetStringGoods("d"), "fourth");
    EXPECT_EQ(parcel.GoodsCount(), 4u);
    ExpectConsecutive(parcel);
  }
  // Same-width integer replacement is checked here too, after the string resizes.
  parcel.PutIntegerGoods("c", 7);  // fixed width replaces in place
  EXPECT_EQ(parcel.GetIntegerGoods("c"), 7);
  ExpectConsecutive(parcel);
}

// A put whose name already holds another type leaves the image byte for byte unchanged;
// PutBinaryGoods reports this case as false.
TEST_F(KvParcelTest, PutOfAnotherTypeChangesNothing) {
  parcel.PutStringGoods("name", "text");
  parcel.PutIntegerGoods("id", 5);
  const std::string before = Saved(parcel);
  parcel.PutIntegerGoods("name", 1);
  parcel.PutWideStringGoods("name", u"x");
  parcel.PutStringGoods("id", "x");
  EXPECT_FALSE(parcel.PutBinaryGoods("id", "x"));
  EXPECT_TRUE(parcel.PutStreamGoods("id", nullptr));  // a clash still counts as done
  EXPECT_EQ(Saved(parcel), before);
}

// Gets reinterpret the stored bytes. The integer get reads the first four as little-endian (42),
// the int64 get reads eight, the boolean get tests the first byte, and the binary get returns the
// bytes as they are.
TEST_F(KvParcelTest, GetsReadTheValueWhateverItsType) {
  parcel.PutStringGoods("s", "\x2A\0\0\0\0\0\0\x01"s);
  EXPECT_EQ(parcel.GetIntegerGoods("s"), 42);
  EXPECT_EQ(parcel.GetInt64Goods("s"), 0x010000000000002A);
  EXPECT_TRUE(parcel.GetBooleanGoods("s"));
  parcel.PutIntegerGoods("i", 0x100);
  EXPECT_EQ(parcel.GetBinaryGoods("i"), "\0\1\0\0"s);
  EXPECT_FALSE(parcel.GetBooleanGoods("i"));  // first byte only
  // Absent goods.
  EXPECT_EQ(parcel.GetIntegerGoods("none"), 0);
  EXPECT_EQ(parcel.GetStringGoods("none"), "");
  EXPECT_EQ(parcel.GetWideStringGoods("none"), u"");
  EXPECT_EQ(parcel.GetDecryptedGoods("none"), "");
}

// Only ASCII letters fold, so "\xC4" and "\xE4" remain two goods next to SessionId, making three.
TEST_F(KvParcelTest, NamesMatchIgnoringAsciiCaseOnly) {
  parcel.PutInt64Goods("SessionId", 9);
  EXPECT_EQ(parcel.GetInt64Goods("SESSIONID"), 9);
  parcel.PutInt64Goods("sessionid", 10);
  EXPECT_EQ(parcel.GoodsCount(), 1u);
  EXPECT_EQ(parcel.GetInt64Goods("SessionId"), 10);
  parcel.PutStringGoods("\xC4", "upper");  // Latin-1 capital and small A with diaeresis
  parcel.PutStringGoods("\xE4", "lower");
  EXPECT_EQ(parcel.GoodsCount(), 3u);
  EXPECT_EQ(parcel.GetStringGoods("\xC4"), "upper");
  EXPECT_FALSE(parcel.GoodsExists(" SessionId"));  // the given name is not trimmed
}

TEST_F(KvParcelTest, StoredNamesAreTrimmedAndEndAtANul) {
  ASSERT_TRUE(parcel.LoadFromBuffer(Image(
      {Record("\t key\r", gtInteger, 0, 4), Record("ab\0cd"s, gtInteger, 4, 4)}, U32(1) + U32(2))));
  EXPECT_EQ(parcel.GetIntegerGoods("ab"), 2);
  EXPECT_EQ(parcel.GetIntegerGoods("KEY"), 1);
  // Puts find loaded names as they find their own: a loaded name is replaced, not added.
  parcel.PutIntegerGoods("Key", 3);
  parcel.PutIntegerGoods("AB", 4);
  // ac matches no loaded name and is added, bringing the count to three.
  parcel.PutIntegerGoods("ac", 5);
  EXPECT_EQ(parcel.GoodsCount(), 3u);
  EXPECT_EQ(parcel.GetIntegerGoods("key"), 3);
  EXPECT_EQ(parcel.GetIntegerGoods("ab"), 4);
}

// The stored name keeps 29 characters and pads the 30th with a space, but lookups compare the
// given 30-character name in full. So the second put adds new goods instead of replacing, and the
// 29-character name finds the first goods.
TEST_F(KvParcelTest, LongNamesAreCutTo29CharactersAndNeverFoundAgain) {
  const std::string name30(30, 'n');
  parcel.PutStringGoods(name30, "1");
  parcel.PutStringGoods(name30, "2");
  EXPECT_EQ(parcel.GoodsCount(), 2u);
  EXPECT_FALSE(parcel.GoodsExists(name30));
  EXPECT_EQ(parcel.GetStringGoods(name30.substr(0, 29)), "1");
  EXPECT_EQ(Saved(parcel).substr(8, 30), std::string(29, 'n') + " ");
}

// 128 goods fill the table. One more throws EParcelError from the integer and string puts, while
// the binary and stream puts return false; either way the image stays unchanged.
TEST_F(KvParcelTest, The129thGoodsIsRefusedAndTheOthersStay) {
  for (int i = 0; i < 128; ++i) parcel.PutIntegerGoods("n" + std::to_string(i), i);
  const std::string before = Saved(parcel);
  try {
    parcel.PutIntegerGoods("one more", 1);
    FAIL() << "no exception";
  } catch (const EParcelError& e) {
    EXPECT_STREQ(e.what(), "Goods count out of limit(128).");
  }
  EXPECT_THROW(parcel.PutStringGoods("one more", "x"), EParcelError);
  EXPECT_FALSE(parcel.PutBinaryGoods("one more", "x"));
  TMemoryStream stream("x");
  EXPECT_FALSE(parcel.PutStreamGoods("one more", &stream));
  EXPECT_EQ(Saved(parcel), before);
  EXPECT_EQ(parcel.GetIntegerGoods("n127"), 127);
  parcel.PutIntegerGoods("n5", 500);  // replacing still works
  EXPECT_EQ(parcel.GetIntegerGoods("n5"), 500);
}

// Envelope layout: the code page as four hex digits (936 is 03A8), the unit count as four hex
// digits, the UTF-16 units in little-endian order, then the code page xor the count as four hex
// digits (03A8 xor 2 = 03AA).
TEST_F(KvParcelTest, WideStringEnvelopeOfHiUnderCodePage936) {
  const std::string expected =
      "03A80002"
      "H\0i\0"s
      "03AA";
  EXPECT_EQ(EncodeWideEnvelope(u"Hi", 936), expected);
  parcel.PutWideStringGoods("w", u"Hi");  // code page 0: the system's ANSI page, 936 by default
  EXPECT_EQ(parcel.GetBinaryGoods("w"), expected);
  EXPECT_EQ(parcel.GoodsType("w"), gtWideString);
  EXPECT_EQ(parcel.GetWideStringGoods("w"), u"Hi");
  // Under 1252 (04E4) the check field becomes 04E4 xor 2 = 04E6.
  parcel.SetCodePage(1252);
  parcel.PutWideStringGoods("w", u"\u4F60\u597D");
  EXPECT_EQ(parcel.GetBinaryGoods("w"),
            "04E40002"
            "\x60\x4F\x7D\x59"s
            "04E6");
}

// Counts above 7FFF are written as four bytes of packed decimal digits: 40000 becomes 00 04 00 00
// and 32768 becomes 00 03 27 68. The envelope is then 12 bytes plus two per unit.
TEST_F(KvParcelTest, LongWideTextsCountInPackedDecimal) {
  const std::u16string text(40000, u'\u4E2D');
  const std::string envelope = EncodeWideEnvelope(text, 936);
  ASSERT_EQ(envelope.size(), 2 * 40000 + 12u);
  EXPECT_EQ(envelope.substr(4, 4), "\x00\x04\x00\x00"s);
  EXPECT_EQ(envelope.substr(envelope.size() - 4), "9FE8");  // 936 xor 40000
  EXPECT_EQ(DecodeWideEnvelope(envelope), text);
  EXPECT_EQ(EncodeWideEnvelope(std::u16string(32767, u'a'), 936).substr(4, 4), "7FFF");
  EXPECT_EQ(EncodeWideEnvelope(std::u16string(32768, u'a'), 936).substr(4, 4), "\x00\x03\x27\x68"s);
}

// Payload length divided by count gives the unit width. Here two bytes for two units means one
// byte per unit, which is read as 8-bit text in the envelope's code page (03A8 for 936, 04E4 for
// 1252).
TEST_F(KvParcelTest, EightBitEnvelopesConvertFromTheirCodePage) {
  EXPECT_EQ(DecodeWideEnvelope("03A80002\xC4\xE3"
                               "03AA"),
            u"\u4F60");  // GBK
  EXPECT_EQ(DecodeWideEnvelope("04E40002\xE9!"
                               "04E6"),
            u"\u00E9!");  // 1252
  // Three bytes for a count of 3 is again 8-bit, and the check 03AB is 03A8 xor 3.
  EXPECT_EQ(DecodeWideEnvelope("03A80003A\0B"
                               "03AB"s),
            u"A");  // stops at the NUL
}

// Each case breaks one rule: a wrong or non-hex check, code page 0 or an unreadable one, a zero
// count, a payload that is not a whole number of units, a payload shorter than the count, or too
// few bytes for the fixed fields. Every case decodes to empty text, as does a string goods holding
// such bytes.
TEST_F(KvParcelTest, BrokenEnvelopesReadAsEmptyText) {
  const std::string cases[] = {
      "03A80002"
      "H\0i\0"s
      "03AB",  // check field wrong
      "03A80002"
      "H\0i\0"s
      "03A?",  // check field not hexadecimal
      "00000002"
      "H\0i\0"s
      "0002",  // code page 0
      "zzzz0002"
      "H\0i\0"s
      "0002",  // code page unparsable
      "03A80000"
      "03A8",  // no units
      "03A80003"
      "H\0i\0"s
      "03AB",  // payload not a multiple of the count
      "03A80009"
      "H\0i\0"s
      "03A1",     // payload shorter than the count
      "03A8000",  // shorter than any envelope
      "",
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(DecodeWideEnvelope(bytes), u"") << bytes;
  }
  parcel.PutStringGoods("w", cases[0]);
  EXPECT_EQ(parcel.GetWideStringGoods("w"), u"");
}

// Encrypted goods are stored as text that GetStringGoods can read. An empty plain value stays
// empty, and text that is not cipher text decrypts to empty.
TEST_F(KvParcelTest, EncryptedGoodsRoundTripUnderTheParcelKey) {
  parcel.SetCipherKey("1234567890123");
  parcel.PutEncryptedGoods("pwd", "password01");
  EXPECT_EQ(parcel.GetStringGoods("pwd"), "06u16Qi38VpInFiHKS20zU");
  EXPECT_EQ(parcel.GetDecryptedGoods("pwd"), "password01");
  parcel.PutEncryptedGoods("empty", "");
  EXPECT_TRUE(parcel.GoodsExists("empty"));
  EXPECT_EQ(parcel.GetStringGoods("empty"), "");
  EXPECT_EQ(parcel.GetDecryptedGoods("empty"), "");
  parcel.PutStringGoods("plain", "not/cipher");
  EXPECT_EQ(parcel.GetDecryptedGoods("plain"), "");

  std::string packet;
  ASSERT_TRUE(parcel.SaveToPacket(packet));
  TKvParcel other;  // default key
  // Strips the decimal length and the CR so that only the image is loaded.
  ASSERT_TRUE(other.LoadFromBuffer(packet.substr(packet.find('\r') + 1)));
  // Under the default key, the same bytes decrypt to other, non-empty text.
  const std::string garbled = other.GetDecryptedGoods("pwd");
  EXPECT_NE(garbled, "password01");
  EXPECT_FALSE(garbled.empty());
}

// The cipher takes its key on the first encrypted put. A later SetCipherKey changes CipherKey but
// not the cipher, so b differs from its text under the new key until Clear, which keeps the key
// text.
TEST_F(KvParcelTest, CipherIsKeyedOnFirstUseUntilTheNextClear) {
  parcel.PutEncryptedGoods("a", "admin");  // default key text
  EXPECT_EQ(parcel.GetStringGoods("a"), "z5Xd2L1ufoY");
  parcel.SetCipherKey("1234567890123");
  parcel.PutEncryptedGoods("b", "password01");
  EXPECT_NE(parcel.GetStringGoods("b"), "06u16Qi38VpInFiHKS20zU");
  parcel.Clear();
  EXPECT_EQ(parcel.CipherKey(), "1234567890123");
  parcel.PutEncryptedGoods("b", "password01");
  EXPECT_EQ(parcel.GetStringGoods("b"), "06u16Qi38VpInFiHKS20zU");
}

// An empty or 57-character key is ignored and the default stays, while a 56-character key is
// taken.
TEST_F(KvParcelTest, CipherKeyIgnoresEmptyAndOverlongKeys) {
  parcel.SetCipherKey("");
  EXPECT_EQ(parcel.CipherKey(), TKvParcel::kDefaultCipherKey);
  parcel.SetCipherKey(std::string(57, 'k'));
  EXPECT_EQ(parcel.CipherKey(), TKvParcel::kDefaultCipherKey);
  parcel.SetCipherKey(std::string(56, 'k'));
  EXPECT_EQ(parcel.CipherKey(), std::string(56, 'k'));
}

// PutStreamGoods copies the whole stream whatever its position and leaves it at 0. A null stream
// stores empty binary goods.
TEST_F(KvParcelTest, StreamsAndNestedParcels) {
  TMemoryStream in("payload");
  in.Seek(3);
  ASSERT_TRUE(parcel.PutStreamGoods("s", &in));
  EXPECT_EQ(in.Position(), 0u);
  EXPECT_EQ(parcel.GetBinaryGoods("s"), "payload");
  ASSERT_TRUE(parcel.PutStreamGoods("null", nullptr));
  EXPECT_EQ(parcel.GoodsType("null"), gtBinary);

  // For an absent name, GetStreamGoods still succeeds but empties the target stream. For a found
  // name it writes the bytes and rewinds.
  TMemoryStream out("old");
  EXPECT_TRUE(parcel.GetStreamGoods("absent", out));
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_TRUE(parcel.GetStreamGoods("s", out));
  EXPECT_EQ(out.Bytes(), "payload");
  EXPECT_EQ(out.Position(), 0u);

  // GetParcelGoods loads a saved image held as binary goods into target, replacing what target
  // held. When the name is absent it returns false and leaves target empty.
  TKvParcel inner;
  inner.PutStringGoods("title", "notice");
  parcel.PutBinaryGoods("inner", Saved(inner));
  TKvParcel target;
  target.PutIntegerGoods("stale", 1);
  ASSERT_TRUE(parcel.GetParcelGoods("inner", target));
  EXPECT_EQ(target.GetStringGoods("title"), "notice");
  EXPECT_FALSE(target.GoodsExists("stale"));
  EXPECT_FALSE(parcel.GetParcelGoods("absent", target));
  EXPECT_EQ(target.GoodsCount(), 0u);
}

// Each bad image must make both load paths fail and drop the goods held before. Bytes after the
// claimed data are ignored.
TEST_F(KvParcelTest, LoadsRejectBadHeadersAndLeaveTheParcelEmpty) {
  const std::string good = Image({Record("a", gtInteger, 0, 4)}, U32(1));
  const std::pair<const char*, std::string> bad[] = {
      {"shorter than a header", "\1\0\0"s},
      {"count 0 with data", U32(0) + U32(4) + U32(1)},
      {"count 129", U32(129) + U32(0) + std::string(129 * 40, ' ')},
      {"shorter than claimed", good.substr(0, good.size() - 1)},
      {"huge data length", U32(1) + U32(0xFFFFFFFF) + Record("a", gtInteger, 0, 4)},
  };
  for (const auto& [what, image] : bad) {
    SCOPED_TRACE(what);
    parcel.PutIntegerGoods("keep", 1);
    EXPECT_FALSE(parcel.LoadFromBuffer(image));
    EXPECT_EQ(parcel.GoodsCount(), 0u);
    EXPECT_FALSE(parcel.GoodsExists("keep"));
    TMemoryStream stream(image);
    parcel.PutIntegerGoods("keep", 1);
    EXPECT_FALSE(parcel.LoadFromStream(&stream));
    EXPECT_EQ(parcel.GoodsCount(), 0u);
  }
  EXPECT_FALSE(parcel.LoadFromStream(nullptr));
  EXPECT_TRUE(parcel.LoadFromBuffer(good + "trailing bytes"));
  EXPECT_EQ(parcel.GetIntegerGoods("a"), 1);
}

// Records that point outside the data area must neither be read nor written outside the block.
TEST_F(KvParcelTest, HostileRecordsStayInsideTheDataArea) {
  const std::string image =
      Image({Record("past", gtString, 0xFFFFFFF0, 0x20), Record("long", gtString, 2, 0xFFFFFFFF),
             Record("short", gtInt64, 0, 2), Record("wide", gtWideString, 0, 6)},
            "ABCDEF");
  // Reads are clipped to the 6-byte data area. past starts beyond it and reads empty; long from
  // offset 2 gives CDEF; short gives the two bytes AB as 0x4241. wide's bytes are no valid
  // envelope.
  ASSERT_TRUE(parcel.LoadFromBuffer(image));
  EXPECT_EQ(parcel.GetStringGoods("past"), "");
  EXPECT_EQ(parcel.GetStringGoods("long"), "CDEF");
  EXPECT_EQ(parcel.GetInt64Goods("short"), 0x4241);
  EXPECT_EQ(parcel.GetWideStringGoods("wide"), u"");

  parcel.PutInt64Goods("short", -1);  // only the two bytes the record owns
  EXPECT_EQ(parcel.GetStringGoods("long"), "CDEF");
  // After out-of-range goods are replaced and new goods added, PreparePacket and SaveToPacket must
  // still agree.
  parcel.PutStringGoods("past", "new");
  EXPECT_EQ(parcel.GetStringGoods("past"), "new");
  parcel.PutStringGoods("long", "xy");
  EXPECT_EQ(parcel.GetStringGoods("long"), "xy");
  parcel.PutStringGoods("added", "tail");
  EXPECT_EQ(parcel.GetStringGoods("added"), "tail");
  std::string packet;
  EXPECT_TRUE(parcel.SaveToPacket(packet));
  EXPECT_EQ(Packet(parcel), packet);
}

// Clear keeps the code page but leaves the empty 8-byte image.
TEST_F(KvParcelTest, ClearDropsGoodsAndTheParcelIsUsableAgain) {
  parcel.SetCodePage(1252);
  parcel.PutStringGoods("a", std::string(50000, 'a'));
  parcel.Clear();
  EXPECT_EQ(parcel.GoodsCount(), 0u);
  EXPECT_EQ(parcel.CodePage(), 1252);
  EXPECT_EQ(Saved(parcel), std::string(8, '\0'));
  parcel.PutIntegerGoods("b", 2);
  EXPECT_EQ(parcel.GetIntegerGoods("b"), 2);
}

// The view points into the parcel's own packet buffer while LoadFromBuffer rebuilds the goods from
// it. The value must come out whole, and a value read from the parcel must be put back into it
// intact.
TEST_F(KvParcelTest, LoadingItsOwnPacketIsSafe) {
  parcel.PutStringGoods("a", "value");
  const char* packet = parcel.PreparePacket();
  const std::string_view view(packet, parcel.PacketSize());
  ASSERT_TRUE(parcel.LoadFromBuffer(view.substr(view.find('\r') + 1)));
  EXPECT_EQ(parcel.GetStringGoods("a"), "value");
  parcel.PutStringGoods("b", parcel.GetStringGoods("a"));
  EXPECT_EQ(parcel.GetStringGoods("b"), "value");
}

}  // namespace
}  // namespace ferrolin
