/*
 * Tests for PackStream and UnpackStream, which compress and restore data between memory streams
 * under a named mode. Only the exact text "LZO" selects LZO, and every other mode text selects
 * gzip. Unpacking returns false for bad input and for output that would exceed a byte cap.
 */
#include <gtest/gtest.h>

#include <string>

#include "middleware/formats/PackStream.h"

namespace ferrolin {
namespace {

// The mode text is matched case- and space-sensitively. The first two packed bytes show which
// codec ran, and gzip output starts with its standard 1F 8B header.
TEST(PackStream, ModeNameLzoExactlySelectsLzoAndAnythingElseGzip) {
  const std::string bytes(1000, 'x');
  struct Case {
    std::string mode;
    bool lzo;
  } cases[] = {{"LZO", true},   {"lzo", false}, {"Lzo", false},
               {"GZIP", false}, {"", false},    {"LZO ", false}};
  for (const auto& c : cases) {
    TMemoryStream source(bytes), packed;
    ASSERT_TRUE(PackStream(c.mode, source, packed)) << c.mode;
    EXPECT_EQ(c.lzo, packed.Bytes().substr(0, 2) == "\xE8\x03") << c.mode;
    EXPECT_EQ(!c.lzo, packed.Bytes().substr(0, 2) == "\x1F\x8B") << c.mode;

    // Packing leaves the stream position at its end, so the stream is rewound before unpacking.
    packed.Seek(0);
    TMemoryStream back;
    ASSERT_TRUE(UnpackStream(c.mode, packed, back)) << c.mode;
    EXPECT_EQ(bytes, back.Bytes()) << c.mode;
  }
}

TEST(PackStream, CodecFailuresBecomeFalse) {
  for (const std::string mode : {"LZO", "GZIP"}) {
    // The input begins like a gzip header but is not a valid member. Both modes refuse it, and
    // both refuse an empty stream.
    TMemoryStream garbage(std::string("\x1F\x8B\x08\x00 not a member", 17)), out;
    EXPECT_FALSE(UnpackStream(mode, garbage, out)) << mode;
    TMemoryStream empty, out2;
    EXPECT_FALSE(UnpackStream(mode, empty, out2)) << mode;
  }
}

TEST(PackStream, UnpackingStopsAtTheOutputCap) {
  // A stream that unpacks to exactly the cap passes; one byte more fails in either codec, also
  // when the gzip member spans several inflate steps.
  for (const std::string mode : {"LZO", "GZIP"}) {
    // The sizes are 1000 bytes and 9 MiB (9 << 20 = 9,437,184 bytes); the larger one makes gzip
    // inflate in several steps.
    for (const std::size_t size : {std::size_t(1000), std::size_t(9) << 20}) {
      SCOPED_TRACE(mode + " " + std::to_string(size));
      TMemoryStream source(std::string(size, 'z')), packed;
      ASSERT_TRUE(PackStream(mode, source, packed));
      for (const std::size_t cap : {size, size - 1, std::size_t(0)}) {
        packed.Seek(0);
        TMemoryStream out;
        // Of the caps size, size - 1 and 0, only a cap equal to the size succeeds. The output
        // never grows past the real size, even when unpacking fails.
        EXPECT_EQ(UnpackStream(mode, packed, out, cap), cap == size) << cap;
        EXPECT_LE(out.Size(), size);
      }
    }
  }
}

}  // namespace
}  // namespace ferrolin
