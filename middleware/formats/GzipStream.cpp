#include "middleware/formats/GzipStream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace ferrolin {
namespace {

constexpr std::size_t kChunk = 32768;
constexpr std::size_t kMaxFeed = std::size_t(1) << 30;
// Output room per inflate call: large enough that zlib's copy of its last 32 KiB is noise, small
// enough that zero-filling room not needed in the end stays cheap.
constexpr std::size_t kMaxRoom = std::size_t(4) << 20;
constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10,
                   kFlagsInvalid = 0xE0;

[[noreturn]] void DataError() {
  throw EZDecompressionError(Z_DATA_ERROR);
}

std::string LittleEndian32(std::uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::uint32_t GetLittleEndian32(std::string_view at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | std::uint8_t(at[i]);
  return v;
}

// Releases a z_stream on every path out, including a throw.
template <int (*End)(z_streamp)>
struct ZStreamGuard {
  z_stream* stream;
  ~ZStreamGuard() { End(stream); }
};

// Lets zlib write straight into `dest` at its position, one chunk at a time, instead of through a
// bounce buffer. On leaving (a throw included) `dest` ends after the bytes written.
class OutputWindow {
 public:
  OutputWindow(TMemoryStream& dest, std::size_t expected)
      : dest_(dest), bytes_(dest.MutableBytes()), kept_(bytes_.size()), at_(dest.Position()) {
    bytes_.reserve(at_ + expected + kChunk);
  }
  ~OutputWindow() {
    bytes_.resize(std::max(kept_, at_));
    dest_.Seek(at_);
  }
  Bytef* Open(std::size_t room = kChunk) {
    if (bytes_.size() < at_ + room) bytes_.resize(at_ + room);
    return reinterpret_cast<Bytef*>(bytes_.data() + at_);
  }
  // What is reserved beyond the position, at least one chunk.
  std::size_t Room() const {
    return std::max(kChunk, bytes_.capacity() - std::min(at_, bytes_.capacity()));
  }
  void Commit(std::size_t count) { at_ += count; }

 private:
  TMemoryStream& dest_;
  std::string& bytes_;
  std::size_t kept_, at_;
};

// The unpacked size as a reservation: ISIZE from the end of the input when the member is the
// whole input. Capped, so that a forged trailer reserves little; a short guess only means growing.
std::size_t SizeHint(std::string_view deflated) {
  if (deflated.size() < 8) return 0;
  return std::min<std::size_t>(GetLittleEndian32(deflated.substr(deflated.size() - 4)),
                               deflated.size() * 64);
}

// Reads the header from `in` and returns the offset of the deflate data.
std::size_t SkipHeader(std::string_view in) {
  if (in.size() < 10 || std::uint8_t(in[0]) != 0x1F || std::uint8_t(in[1]) != 0x8B || in[2] != 8 ||
      (std::uint8_t(in[3]) & kFlagsInvalid) != 0)
    DataError();
  const unsigned flags = std::uint8_t(in[3]);
  std::size_t at = 10;
  if (flags & kFlagExtra) {
    if (in.size() - at < 2) DataError();
    const std::size_t extra = std::uint8_t(in[at]) | std::uint8_t(in[at + 1]) << 8;
    at = std::min(in.size(), at + 2 + extra);
  }
  for (unsigned text : {kFlagName, kFlagComment}) {
    if ((flags & text) == 0) continue;
    const std::size_t nul = in.find('\0', at);
    at = nul == std::string_view::npos ? in.size() : nul + 1;
  }
  if (flags & kFlagHeaderCrc) at = std::min(in.size(), at + 2);
  if (at == in.size()) DataError();
  return at;
}

}  // namespace

EZLibError::EZLibError(int code) : std::runtime_error(ZLibErrorText(code)), code_(code) {}

const char* ZLibErrorText(int code) {
  switch (code) {
    case Z_NEED_DICT:
      return "Need dictionary";
    case Z_STREAM_END:
      return "Stream end";
    case Z_OK:
      return "OK";
    case Z_ERRNO:
      return "File error";
    case Z_STREAM_ERROR:
      return "Stream error";
    case Z_DATA_ERROR:
      return "Data error";
    case Z_MEM_ERROR:
      return "Insufficient memory";
    case Z_BUF_ERROR:
      return "Buffer error";
    case Z_VERSION_ERROR:
      return "Incompatible version";
    default:
      return "Unknown zlib error";
  }
}

void GzipPackStream(TMemoryStream& source, TMemoryStream& dest) {
  const std::string_view in =
      std::string_view(source.Bytes()).substr(std::min(source.Position(), source.Size()));
  dest.Write(std::string_view(reinterpret_cast<const char*>(kHeader), sizeof kHeader));

  z_stream z{};
  int code = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) throw EZCompressionError(code);
  ZStreamGuard<deflateEnd> guard{&z};
  uLong crc = crc32(0, Z_NULL, 0);
  {
    OutputWindow out(dest, deflateBound(&z, in.size()));
    std::size_t fed = 0;
    do {
      const std::size_t take = std::min(kChunk, in.size() - fed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(take);
      crc = crc32(crc, z.next_in, z.avail_in);
      fed += take;
      const int flush = fed == in.size() ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = out.Open();
        z.avail_out = kChunk;
        code = deflate(&z, flush);
        if (code < 0 && code != Z_BUF_ERROR) throw EZCompressionError(code);
        out.Commit(kChunk - z.avail_out);
      } while (z.avail_out == 0);
    } while (code != Z_STREAM_END);
  }

  dest.Write(LittleEndian32(static_cast<std::uint32_t>(crc)));
  dest.Write(LittleEndian32(static_cast<std::uint32_t>(in.size())));
  source.Seek(source.Size());
}

void GzipUnpackStream(TMemoryStream& source, TMemoryStream& dest, std::size_t maxOutput) {
  const std::size_t start = std::min(source.Position(), source.Size());
  const std::string_view in = std::string_view(source.Bytes()).substr(start);
  std::size_t at = SkipHeader(in);

  z_stream z{};
  int code = inflateInit2(&z, -MAX_WBITS);
  if (code != Z_OK) throw EZDecompressionError(code);
  ZStreamGuard<inflateEnd> guard{&z};
  uLong crc = crc32(0, Z_NULL, 0);
  std::size_t written = 0, fed = at;
  {
    // Large steps rather than 32 KiB ones: zlib copies its window after every call, which made
    // chunk-by-chunk inflation a fifth slower than one call.
    OutputWindow out(dest, std::min(maxOutput, SizeHint(in.substr(at))));
    bool progress = true;
    do {
      if (z.avail_in == 0 && fed < in.size()) {
        const std::size_t take = std::min(kMaxFeed, in.size() - fed);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
        z.avail_in = static_cast<uInt>(take);
        fed += take;
      }
      // One byte beyond the cap tells a stream that exceeds it from one that just fills it.
      const std::size_t left = maxOutput - std::min(maxOutput, written);
      const std::size_t capped = left < kMaxRoom ? left + 1 : kMaxRoom;
      const uInt room = static_cast<uInt>(std::min(capped, out.Room()));
      const uInt before_in = z.avail_in;
      z.next_out = out.Open(room);
      z.avail_out = room;
      code = inflate(&z, Z_FINISH);
      if (code < 0 && code != Z_BUF_ERROR) throw EZDecompressionError(code);
      const std::size_t produced = room - z.avail_out;
      crc = crc32(crc, z.next_out - produced, static_cast<uInt>(produced));
      written += produced;
      out.Commit(produced);
      if (written > maxOutput) throw EZDecompressionError(Z_BUF_ERROR);
      progress = produced > 0 || z.avail_in != before_in;
    } while (code != Z_STREAM_END && progress &&
             (z.avail_in > 0 || fed < in.size() || z.avail_out == 0));
  }
  // Input that zlib left over belongs to the trailer.
  at = fed - z.avail_in;

  if (in.size() - at < 8) DataError();
  if (GetLittleEndian32(in.substr(at)) != static_cast<std::uint32_t>(crc) ||
      GetLittleEndian32(in.substr(at + 4)) != static_cast<std::uint32_t>(written))
    DataError();
  source.Seek(start + at + 8);
}

}  // namespace ferrolin
