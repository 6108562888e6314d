#include "node/core/VerifyId.h"

#include <cstdio>

namespace ferrolin {
namespace {

void AppendHex(std::string& out, unsigned value) {
  char pair[3];
  std::snprintf(pair, sizeof pair, "%02X", value & 0xFF);
  out += pair;
}

}  // namespace

// The decoder turns each pair c into (c XOR k) - a, wrapping as v + 255 - a when c XOR k <= a,
// where a is the previous pair. Inverting: v = b + a when that stays a byte above a, else b + a -
// 255.
std::string EncodeKeyedHex(const std::string& plain, const std::string& key, unsigned char seed) {
  std::string out;
  unsigned a = seed;
  AppendHex(out, a);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const unsigned b = static_cast<unsigned char>(plain[i]);
    const unsigned k = static_cast<unsigned char>(key[i % key.size()]);
    const unsigned v = (b >= 1 && b + a <= 255) ? b + a : b + a - 255;
    const unsigned c = (v ^ k) & 0xFF;
    AppendHex(out, c);
    a = c;
  }
  return out;
}

}  // namespace ferrolin
