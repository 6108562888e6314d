/*
 * Checks the gzip pack and unpack stream functions: byte-exact output for empty input, round trips
 * of generated text, reading and writing at each stream's current position, exchange with the
 * system gzip tool and with hand-built members, and the error type, code and text raised for
 * malformed input. Expected members are built by helpers that call zlib directly (raw deflate,
 * CRC-32 trailer), so the expected bytes do not come from the code under test.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "middleware/formats/GzipStream.h"

namespace ferrolin {
namespace {

// Turns each pair of hex digits into one byte; a final unpaired digit is ignored, so "abc" gives a
// single byte.
std::string Hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The fixed seed 3 makes the HTML-like rows the same on every run; the last row is cut so the
// result has exactly size bytes.
std::string Text(std::size_t size) {
  std::mt19937 random(3);
  std::string out;
  while (out.size() < size)
    out += "<td class=\"rate\">" + std::to_string(random() % 5000) + " USD</td>\n";
  out.resize(size);
  return out;
}

std::string Pack(const std::string& bytes) {
  TMemoryStream source(bytes), dest;
  GzipPackStream(source, dest);
  return dest.Bytes();
}

std::string Unpack(const std::string& packed) {
  TMemoryStream source(packed), dest;
  GzipUnpackStream(source, dest);
  return dest.Bytes();
}

// Negative window bits make zlib write a bare deflate stream with no zlib or gzip framing, so it
// can be placed under a hand-made gzip header.
std::string RawDeflate(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer for the whole output, so a single Z_FINISH call must reach
  // Z_STREAM_END.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = bytes.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Builds the eight-byte gzip trailer: the CRC-32 of the data, then its length cut to 32 bits, each
// least significant byte first. For 300 bytes the length part is 2c 01 00 00.
std::string Trailer(const std::string& bytes) {
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  std::string out;
  for (std::uint32_t v : {std::uint32_t(crc), std::uint32_t(bytes.size())})
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  return out;
}

// Runs a shell command and returns everything it writes to standard output; a non-zero status from
// pclose fails the test and names the command.
std::string RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(0, pclose(pipe)) << command;
  return out;
}

std::string TempFile(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(GzipStream, WritesAZeroedHeaderAndTheExactEmptyMember) {
  // The empty member is the zeroed header, then the two-byte deflate stream for no input, then a
  // trailer of zeros, since the CRC-32 of nothing and the length are both zero.
  EXPECT_EQ(Hex("1f8b0800000000000000"
                "0300"
                "0000000000000000"),
            Pack(""));
  const std::string bytes = Text(100000);
  const std::string packed = Pack(bytes);
  EXPECT_EQ(Hex("1f8b0800000000000000"), packed.substr(0, 10));
  // The last eight bytes must equal a trailer computed separately with zlib.
  EXPECT_EQ(Trailer(bytes), packed.substr(packed.size() - 8));
  EXPECT_EQ(bytes, Unpack(packed));

  // Output far beyond what the trailer hint reserves and beyond one inflate step.
  const std::string zeros(9 << 20, '\0');
  // 9 << 20 is 9,437,184 zero bytes, which pack into a small member.
  EXPECT_EQ(zeros, Unpack(Pack(zeros)));
}

TEST(GzipStream, ReadsFromSourcePositionAndAppendsAtDestPosition) {
  // Each stream has four bytes before its current position: the source's prefix must not be
  // packed, and the destination's prefix must survive.
  TMemoryStream source("skip" + Text(70000)), dest("kept");
  source.Seek(4);
  dest.Seek(4);
  GzipPackStream(source, dest);
  // Packing consumes the source up to its end.
  EXPECT_EQ(source.Size(), source.Position());
  EXPECT_EQ("kept", dest.Bytes().substr(0, 4));

  // The member sits between a four-byte prefix and the 11 bytes of "next member", so unpacking
  // must start at the position and stop right after the trailer.
  TMemoryStream packed("junk" + dest.Bytes().substr(4) + "next member"), out("ab");
  packed.Seek(4);
  out.Seek(2);
  GzipUnpackStream(packed, out);
  // Output goes in from position 2, after "ab", not from the start.
  EXPECT_EQ("ab" + Text(70000), out.Bytes());
  EXPECT_EQ(packed.Size() - 11, packed.Position());  // the trailing bytes are left alone
}

TEST(GzipStream, SystemGzipReadsOurMembers) {
  const std::string bytes = Text(300000);
  const std::string path = TempFile("ours.gz", Pack(bytes));
  // gzip -dc writes the decompressed member to standard output, so an independent reader checks
  // our output.
  EXPECT_EQ(bytes, RunShell("gzip -dc " + path));
}

TEST(GzipStream, ReadsMembersMadeByOtherTools) {
  const std::string bytes = Text(50000);
  const std::string path = TempFile("rates.html", bytes);
  // -N stores the file name in the header, so the reader must skip a NUL-terminated name field.
  const std::string system_made = RunShell("gzip -c -N -9 " + path);
  ASSERT_EQ(0x08, system_made[3]);  // FNAME
  EXPECT_EQ(bytes, Unpack(system_made));

  // Python's gzip module, with a file name and a modification time.
  EXPECT_EQ("port,rate\nSHA,1200\nSHA,1200\nNGB,980\n",
            Unpack(Hex("1f8b080800f1536502ff72617465732e637376002bc82f2ad1294a2c49e50af670d4313432"
                       "304030fcdc9d742c2d0cb800f3682a8424000000")));

  // Every optional field at once: FHCRC, FEXTRA, FNAME, FCOMMENT.
  const std::string header = Hex("1f8b081e00000000") + "\x02\xff" + Hex("0400") + "ab\xCD\x01" +
                             "rates.html" + '\0' + "weekly rates" + '\0' + "\x12\x34";
  // Flag byte 0x1e sets header CRC, extra, name and comment. The extra field is four bytes long
  // (0400, least significant byte first), name and comment each end in a NUL, and two header-CRC
  // bytes follow. The body is a raw deflate stream with a separately built trailer.
  EXPECT_EQ(bytes, Unpack(header + RawDeflate(bytes) + Trailer(bytes)));
}

TEST(GzipStream, MalformedMembersRaiseDataError) {
  const std::string bytes = Text(5000);
  const std::string good = Pack(bytes);
  std::string last_byte = good;
  // Flips the low bit of the last byte, which is the top byte of the stored length.
  last_byte.back() ^= 1;
  std::string crc = good;
  // size - 8 is the first trailer byte, the lowest byte of the CRC-32.
  crc[crc.size() - 8] ^= 1;
  std::string bad_block = good;
  // Byte 10 is the first deflate byte; 0x07 sets the final-block bit and block type 3.
  bad_block[10] = '\x07';  // reserved block type
  const std::string only_header = good.substr(0, 10);
  // In the cut cases, flag 0x04 is followed by header bytes 4 to 9 and only one of the two
  // extra-length bytes. Flag 0x08 is followed by a name with no NUL and nothing after it.
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 9)},
      {"only a header", only_header},
      {"bad magic", "\x1e" + good.substr(1)},
      {"not deflate", good.substr(0, 2) + "\x07" + good.substr(3)},
      {"reserved flag", good.substr(0, 3) + "\x20" + good.substr(4)},
      {"extra length cut", good.substr(0, 3) + "\x04" + good.substr(4, 6) + "\x05"},
      {"name without data", good.substr(0, 3) + "\x08" + good.substr(4, 6) + "name"},
      {"deflate cut short", good.substr(0, good.size() / 2)},
      {"trailer cut short", good.substr(0, good.size() - 1)},
      {"length changed", last_byte},
      {"crc changed", crc},
      {"corrupt deflate data", bad_block},
  };
  // Every kind of damage, empty input included, must come out as EZDecompressionError carrying
  // Z_DATA_ERROR and "Data error"; any other exception type escapes the loop and fails the test.
  for (const auto& c : cases) {
    try {
      Unpack(c.input);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const EZDecompressionError& e) {
      EXPECT_EQ(Z_DATA_ERROR, e.Code()) << c.what;
      EXPECT_STREQ("Data error", e.what()) << c.what;
    }
  }
}

TEST(GzipStream, ErrorClassesCarryZlibCodesAndTexts) {
  const std::pair<int, const char*> texts[] = {
      {2, "Need dictionary"},      {1, "Stream end"},    {0, "OK"},
      {-1, "File error"},          {-2, "Stream error"}, {-3, "Data error"},
      {-4, "Insufficient memory"}, {-5, "Buffer error"}, {-6, "Incompatible version"},
  };
  // Codes 2 down to -6 are zlib's Z_NEED_DICT through Z_VERSION_ERROR. Each one is read back
  // through an EZLibError reference, so code and text must be reachable from the base class.
  for (const auto& [code, text] : texts) {
    const EZCompressionError error(code);
    const EZLibError& base = error;
    EXPECT_EQ(code, base.Code());
    EXPECT_STREQ(text, base.what());
  }
  // Catching EZLibError or std::runtime_error therefore also catches decompression errors.
  static_assert(std::is_base_of_v<EZLibError, EZDecompressionError>);
  static_assert(std::is_base_of_v<std::runtime_error, EZLibError>);
}

}  // namespace
}  // namespace ferrolin
