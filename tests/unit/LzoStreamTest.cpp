#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <random>
#include <string>
#include <vector>

#include "middleware/formats/LzoStream.h"

namespace ferrolin {
namespace {

const std::string kEnd("\x11\x00\x00", 3);

// Text with repeats near and far, plus some noise, so every match form turns up.
std::string MixedBytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) {
    switch (random() % 4) {
      case 0:
        out += "<tr><td>SHANGHAI</td><td>ROTTERDAM</td><td>40HQ</td></tr>\n";
        break;
      case 1:
        out += std::to_string(random() % 100000) + ",";
        break;
      case 2:
        out.append(random() % 300, char('a' + random() % 3));
        break;
      default:
        if (out.size() > 20000)
          out += out.substr(out.size() - 20000 + random() % 1000, 40);
        else
          out.push_back(char(random()));
    }
  }
  out.resize(size);
  return out;
}

std::string Pack(const std::string& bytes) {
  TMemoryStream source(bytes), dest;
  EXPECT_TRUE(LzoPackStream(source, dest));
  return dest.Bytes();
}

bool Unpack(const std::string& packed, std::string& out) {
  TMemoryStream source(packed), dest;
  const bool ok = LzoUnpackStream(source, dest);
  out = dest.Bytes();
  return ok;
}

std::string LibraryBody(const std::string& bytes) {
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  std::string out(bytes.size() + bytes.size() / 16 + 67, '\0');
  lzo_uint size = out.size();
  EXPECT_EQ(LZO_E_OK,
            lzo1x_1_compress(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             reinterpret_cast<unsigned char*>(out.data()), &size, work.data()));
  out.resize(size);
  return out;
}

TEST(LzoStream, ExactImagesOfSmallInputsAndHeaderForms) {
  const std::string thirteen = "ABCDEFGHIJKLM";
  EXPECT_EQ(std::string("\x00\x00", 2), Pack(""));
  EXPECT_EQ(std::string("\x0D\x00\x1E", 3) + thirteen, Pack(thirteen));

  struct Case {
    std::size_t size;
    std::string header;
  } cases[] = {
      {32767, std::string("\xFF\x7F", 2)},
      {32768, std::string("\x00\x80\x01\x00", 4)},
      {1 << 20 | 5, std::string("\x05\x80\x20\x00", 4)},
  };
  for (const auto& c : cases) {
    const std::string bytes = MixedBytes(c.size);
    const std::string packed = Pack(bytes);
    EXPECT_EQ(c.header, packed.substr(0, c.header.size())) << c.size;
    std::string back;
    ASSERT_TRUE(Unpack(packed, back)) << c.size;
    EXPECT_EQ(bytes, back) << c.size;
  }
}

TEST(LzoStream, RoundTripsAcrossSizes) {
  for (std::size_t size : {0, 1, 13, 14, 100, 4096, 65537, 300000}) {
    const std::string bytes = MixedBytes(size, unsigned(size));
    std::string back;
    ASSERT_TRUE(Unpack(Pack(bytes), back)) << size;
    EXPECT_EQ(bytes, back) << size;
  }
  const std::string zeros(200000, '\0');
  std::string back;
  ASSERT_TRUE(Unpack(Pack(zeros), back));
  EXPECT_EQ(zeros, back);
}

TEST(LzoStream, BodyIsTheLibraryOutputWithoutItsEndInstruction) {
  for (std::size_t size : {14, 5000, 70000}) {
    const std::string bytes = MixedBytes(size);
    const std::string packed = Pack(bytes);
    const std::size_t header = size < 32768 ? 2 : 4;
    const std::string body = packed.substr(header);
    EXPECT_NE(kEnd, body.substr(body.size() - 3));

    // The library's own decompressor reads our body once the end instruction is back.
    const std::string terminated = body + kEnd;
    std::string out(size, '\0');
    lzo_uint out_size = size;
    ASSERT_EQ(LZO_E_OK,
              lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(terminated.data()),
                                    terminated.size(), reinterpret_cast<unsigned char*>(out.data()),
                                    &out_size, nullptr));
    EXPECT_EQ(bytes, out);
  }
}

TEST(LzoStream, ReadsLibraryMadeBodiesWithOrWithoutEndInstruction) {
  for (std::size_t size : {5, 3000, 40000}) {
    const std::string bytes = MixedBytes(size, 99);
    const std::string body = LibraryBody(bytes);
    const std::string header = size < 32768 ? std::string{char(size), char(size >> 8)}
                                            : std::string{char(size), char(size >> 8 | 0x80),
                                                          char(size >> 15), char(size >> 23)};
    std::string back;
    ASSERT_TRUE(Unpack(header + body.substr(0, body.size() - 3), back)) << size;
    EXPECT_EQ(bytes, back);
    ASSERT_TRUE(Unpack(header + body, back)) << size;
    EXPECT_EQ(bytes, back);
  }
}

TEST(LzoStream, CorruptOrTruncatedInputFailsCleanly) {
  const std::string bytes = MixedBytes(5000);
  const std::string packed = Pack(bytes);
  std::string far_match =
      std::string("\x10\x00", 2) + "\x20\x0A\x00\x40";  // copies from before start
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"nothing", ""},
      {"one byte", "\x05"},
      {"long header cut short", std::string("\x00\x80\x01", 3)},
      {"body cut short", packed.substr(0, packed.size() / 2)},
      {"length one short", std::string{char(4999 & 0xFF), char(4999 >> 8)} + packed.substr(2)},
      {"length one long", std::string{char(5001 & 0xFF), char(5001 >> 8)} + packed.substr(2)},
      {"literal run past the length", std::string("\x02\x00\x1E", 3) + "ABCDEFGHIJKLM"},
      {"match before the start", std::string("\x10\x00\x12"
                                             "A"
                                             "\x2F\xFF\x00",
                                             7)},
      {"far match before the start", far_match},
      {"huge length, tiny body", std::string("\xFF\xFF\xFF\xFF\x12"
                                             "A",
                                             6)},
      {"empty with a stray body", std::string("\x00\x00\x12"
                                              "A",
                                              4)},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_FALSE(Unpack(c.input, out)) << c.what;
    EXPECT_EQ("", out) << c.what;
  }
}

}  // namespace
}  // namespace ferrolin
