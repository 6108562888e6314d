#include "middleware/formats/GzipStream.h"

#include <zlib.h>

#include <cstdint>
#include <string_view>

namespace ferrolin {
namespace {

constexpr std::size_t kChunk = 32768;
constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10,
                   kFlagsInvalid = 0xE0;

[[noreturn]] void DataError() {
  throw EZDecompressionError(Z_DATA_ERROR);
}

std::uint32_t Crc(std::string_view bytes) {
  uLong crc = crc32(0, Z_NULL, 0);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::string_view chunk = bytes.substr(at, kChunk);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  }
  return static_cast<std::uint32_t>(crc);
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
  const std::uint32_t crc = Crc(in);
  dest.Write(std::string_view(reinterpret_cast<const char*>(kHeader), sizeof kHeader));

  z_stream z{};
  int code = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) throw EZCompressionError(code);
  ZStreamGuard<deflateEnd> guard{&z};
  char out[kChunk];
  std::size_t fed = 0;
  do {
    const std::size_t take = std::min(kChunk, in.size() - fed);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
    z.avail_in = static_cast<uInt>(take);
    fed += take;
    const int flush = fed == in.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = kChunk;
      code = deflate(&z, flush);
      if (code < 0 && code != Z_BUF_ERROR) throw EZCompressionError(code);
      dest.Write(std::string_view(out, kChunk - z.avail_out));
    } while (z.avail_out == 0);
  } while (code != Z_STREAM_END);

  dest.Write(LittleEndian32(crc));
  dest.Write(LittleEndian32(static_cast<std::uint32_t>(in.size())));
  source.Seek(source.Size());
}

void GzipUnpackStream(TMemoryStream& source, TMemoryStream& dest) {
  const std::size_t start = std::min(source.Position(), source.Size());
  const std::string_view in = std::string_view(source.Bytes()).substr(start);
  std::size_t at = SkipHeader(in);

  z_stream z{};
  int code = inflateInit2(&z, -MAX_WBITS);
  if (code != Z_OK) throw EZDecompressionError(code);
  ZStreamGuard<inflateEnd> guard{&z};
  const std::size_t written_from = dest.Position();
  char out[kChunk];
  do {
    const std::size_t take = std::min(kChunk, in.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = kChunk;
      code = inflate(&z, Z_NO_FLUSH);
      if (code < 0 && code != Z_BUF_ERROR) throw EZDecompressionError(code);
      dest.Write(std::string_view(out, kChunk - z.avail_out));
    } while (z.avail_out == 0 && code != Z_STREAM_END);
    // Input that zlib left over belongs to the trailer.
    at += take - z.avail_in;
  } while (code != Z_STREAM_END && at < in.size());

  if (in.size() - at < 8) DataError();
  const std::string_view written =
      std::string_view(dest.Bytes()).substr(written_from, dest.Position() - written_from);
  if (GetLittleEndian32(in.substr(at)) != Crc(written) ||
      GetLittleEndian32(in.substr(at + 4)) != static_cast<std::uint32_t>(written.size()))
    DataError();
  source.Seek(start + at + 8);
}

}  // namespace ferrolin
