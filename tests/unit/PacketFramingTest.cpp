/*
 * Tests for packet framing. BuildPacket puts a decimal length and a CR before an image, and
 * TPacketCutter, fed bytes in any chunks, cuts the images back out, with Next answering Packet,
 * NeedMore or Invalid. The message and task channel limits differ in how long a prefix may grow
 * before its CR and in the largest accepted length. They also differ in what happens to bytes
 * after a packet: the message channel keeps them for the next packet and the task channel drops
 * them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "middleware/formats/PacketFraming.h"

namespace ferrolin {
namespace {

using TCutResult = TPacketCutter::TCutResult;

// Feeds `stream` one byte at a time and collects every image, stopping at the first invalid
// verdict.
struct TCutOutcome {
  std::vector<std::string> Images;
  bool Invalid = false;
};

// Feeds one byte at a time and drains Next after each byte until it answers NeedMore, so every
// split between prefix and image is exercised.
TCutOutcome CutByteWise(TPacketLimits limits, const std::string& stream) {
  TPacketCutter cutter(limits);
  TCutOutcome outcome;
  std::string image;
  for (char c : stream) {
    cutter.Feed(std::string_view(&c, 1));
    for (;;) {
      const TCutResult result = cutter.Next(image);
      if (result == TCutResult::Packet) {
        outcome.Images.push_back(image);
        continue;
      }
      if (result == TCutResult::Invalid) {
        outcome.Invalid = true;
        return outcome;
      }
      break;
    }
  }
  return outcome;
}

TEST(PacketFramingTest, BuildsDecimalLengthCrAndImage) {
  // The length 8, a CR, then the 8 bytes; a 1234-byte image starts with "1234\r".
  EXPECT_EQ(BuildPacket("abcdefgh"), std::string("8\rabcdefgh"));
  EXPECT_EQ(BuildPacket(std::string(1234, 'x')).substr(0, 5), "1234\r");
}

// Leading blanks and a plus sign are allowed. Empty text, zero, a negative number, trailing
// characters, a hex form or anything above 2147483647 gives no length.
TEST(PacketFramingTest, LengthTextConversion) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
  };
  const Case cases[] = {
      {"8", 8},
      {"   8", 8},  // leading blanks are accepted
      {"+8", 8},
      {"2147483647", 2147483647},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0", std::nullopt},
      {"-8", std::nullopt},
      {"8 ", std::nullopt},  // blank after the digits
      {"8x", std::nullopt},
      {"0x10", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePacketLength(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(PacketFramingTest, MessageChannelSplitsBackToBackPacketsInAnyChunking) {
  const std::string stream =
      BuildPacket("first") + BuildPacket(std::string(300, 'b')) + BuildPacket("\r\r3rd");
  const auto outcome = CutByteWise(kMessageChannelLimits, stream);
  EXPECT_FALSE(outcome.Invalid);
  // The CRs inside "\r\r3rd" do not end the image, because the declared length decides where each
  // packet stops.
  EXPECT_EQ(outcome.Images, (std::vector<std::string>{"first", std::string(300, 'b'), "\r\r3rd"}));

  // Feeding the whole stream at once yields the same images and leaves no bytes buffered.
  TPacketCutter whole(kMessageChannelLimits);
  whole.Feed(stream);
  std::string image;
  std::vector<std::string> images;
  while (whole.Next(image) == TCutResult::Packet) images.push_back(image);
  EXPECT_EQ(images, outcome.Images);
  EXPECT_EQ(whole.Buffered(), 0u);
}

TEST(PacketFramingTest, TaskChannelCutsOffSurplusBytes) {
  TPacketCutter cutter(kTaskChannelLimits);
  // The task channel discards the "surplus" bytes that follow the first packet, so nothing stays
  // buffered.
  cutter.Feed(BuildPacket("answer") + "surplus");
  std::string image;
  ASSERT_EQ(cutter.Next(image), TCutResult::Packet);
  EXPECT_EQ(image, "answer");
  EXPECT_EQ(cutter.Buffered(), 0u);
  EXPECT_EQ(cutter.Next(image), TCutResult::NeedMore);
}

TEST(PacketFramingTest, PartialPrefixAndImageWaitForMore) {
  TPacketCutter cutter(kTaskChannelLimits);
  std::string image;
  cutter.Feed("1");
  EXPECT_EQ(cutter.Next(image), TCutResult::NeedMore);
  // PendingLength stays -1 while the prefix has no CR. After "10\r" it becomes 10, with only 3 of
  // those bytes present.
  EXPECT_EQ(cutter.PendingLength(), -1);
  cutter.Feed("0\rabc");
  EXPECT_EQ(cutter.Next(image), TCutResult::NeedMore);
  EXPECT_EQ(cutter.PendingLength(), 10);
  cutter.Feed("defghij");
  EXPECT_EQ(cutter.Next(image), TCutResult::Packet);
  EXPECT_EQ(image, "abcdefghij");
}

TEST(PacketFramingTest, InvalidStreamsOnEachChannel) {
  struct Case {
    const char* name;
    std::string stream;
    bool invalid_on_message;
    bool invalid_on_task;
  };
  // The task channel refuses a prefix longer than 20 bytes before its CR, and the message channel
  // one longer than 32. The task channel also refuses a length above 33,554,432 (32 MiB), which
  // the message channel still accepts.
  const Case cases[] = {
      {"zero length", "0\rabc", true, true},
      {"CR first", "\rabc", true, true},
      {"blank after digits", "5 \rabcde", true, true},
      {"blank prefix", "   \rabc", true, true},
      {"negative", "-5\rabcde", true, true},
      {"32 bytes without CR", std::string(32, '1'), false, true},
      {"33 bytes without CR", std::string(33, '1'), true, true},
      {"20 bytes without CR", std::string(20, ' '), false, false},
      {"21 bytes without CR", std::string(21, ' '), false, true},
      {"CR after 21 blanks", std::string(21, ' ') + "5\rabcde", false, true},
      {"33,554,432", "33554432\r", false, false},
      {"33,554,433", "33554433\r", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutByteWise(kMessageChannelLimits, c.stream).Invalid, c.invalid_on_message) << c.name;
    EXPECT_EQ(CutByteWise(kTaskChannelLimits, c.stream).Invalid, c.invalid_on_task) << c.name;
  }
}

// Once Next answers Invalid, valid input still gets Invalid until Reset clears the cutter.
TEST(PacketFramingTest, InvalidIsFinalUntilReset) {
  TPacketCutter cutter(kMessageChannelLimits);
  std::string image;
  cutter.Feed("0\r");
  EXPECT_EQ(cutter.Next(image), TCutResult::Invalid);
  cutter.Feed(BuildPacket("ok"));
  EXPECT_EQ(cutter.Next(image), TCutResult::Invalid);
  cutter.Reset();
  cutter.Feed(BuildPacket("ok"));
  EXPECT_EQ(cutter.Next(image), TCutResult::Packet);
  EXPECT_EQ(image, "ok");
}

}  // namespace
}  // namespace ferrolin
