#include "middleware/formats/LzoStream.h"

#include <lzo/lzo1x.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

namespace ferrolin {
namespace {

constexpr std::size_t kMaxLength = 0x7FFFFFFF;
constexpr std::string_view kEndInstruction("\x11\x00\x00", 3);
// No LZO1X instruction expands to more than 255 output bytes per input byte, so a header claiming
// more than that is corrupt; checking it first avoids allocating gigabytes for a 4-byte input.
constexpr std::size_t kMaxExpansion = 256;

bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

std::size_t PutHeader(unsigned char* out, std::size_t n) {
  if (n < 0x8000) {
    out[0] = static_cast<unsigned char>(n);
    out[1] = static_cast<unsigned char>(n >> 8);
    return 2;
  }
  const std::size_t high = n >> 15;
  out[0] = static_cast<unsigned char>(n);
  out[1] = static_cast<unsigned char>(((n >> 8) & 0x7F) | 0x80);
  out[2] = static_cast<unsigned char>(high);
  out[3] = static_cast<unsigned char>(high >> 8);
  return 4;
}

// Returns the header size, 0 when the input is too short for its header.
std::size_t GetHeader(std::string_view in, std::size_t& n) {
  if (in.size() < 2) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(std::uint8_t(in[i])); };
  const std::size_t first = byte(0) | byte(1) << 8;
  if ((first & 0x8000) == 0) {
    n = first;
    return 2;
  }
  if (in.size() < 4) return 0;
  n = (first & 0x7FFF) | (byte(2) | byte(3) << 8) << 15;
  return 4;
}

// The dictionary is reused per thread: allocating 128 KiB on every call would cost more than
// compressing a small goods value.
lzo_voidp WorkMemory() {
  thread_local std::unique_ptr<unsigned char[]> memory(new unsigned char[LZO1X_1_MEM_COMPRESS]);
  return memory.get();
}

bool Decode(std::string_view body, std::size_t n, unsigned char* out) {
  lzo_uint produced = n;
  const int result = lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(body.data()),
                                           body.size(), out, &produced, nullptr);
  return result == LZO_E_OK && produced == n;
}

}  // namespace

bool LzoPackStream(TMemoryStream& source, TMemoryStream& dest) {
  try {
    const std::string& in = source.Bytes();
    const std::size_t n = in.size();
    if (n > kMaxLength || !LzoReady()) return false;
    std::string& out = dest.MutableBytes();
    out.resize(n + n / 8 + 71);
    auto* op = reinterpret_cast<unsigned char*>(out.data());
    std::size_t written = PutHeader(op, n);
    if (n > 0) {
      lzo_uint body = 0;
      if (lzo1x_1_compress(reinterpret_cast<const unsigned char*>(in.data()), n, op + written,
                           &body, WorkMemory()) != LZO_E_OK ||
          body < kEndInstruction.size())
        return false;
      written += body - kEndInstruction.size();
    }
    dest.SetSize(written);
    dest.Seek(written);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool LzoUnpackStream(TMemoryStream& source, TMemoryStream& dest, std::size_t maxOutput) {
  try {
    const std::string_view in(source.Bytes());
    std::size_t n = 0;
    const std::size_t header = GetHeader(in, n);
    if (header == 0 || n > maxOutput || !LzoReady()) return false;
    const std::string_view body = in.substr(header);
    if (n / kMaxExpansion > body.size() + kEndInstruction.size()) return false;

    std::string input;
    input.reserve(body.size() + kEndInstruction.size());
    input.append(body).append(kEndInstruction);
    std::string& out = dest.MutableBytes();
    out.resize(n);
    auto* op = reinterpret_cast<unsigned char*>(out.data());
    // A body that already carries its end instruction stops before ours.
    const bool ok =
        Decode(input, n, op) || (body.ends_with(kEndInstruction) && Decode(body, n, op));
    if (!ok) {
      dest.Clear();
      return false;
    }
    dest.Seek(n);
    return true;
  } catch (const std::bad_alloc&) {
    dest.Clear();
    return false;
  }
}

}  // namespace ferrolin
