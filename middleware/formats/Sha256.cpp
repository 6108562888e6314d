/*
 * Computes a file's SHA-256 in lower-case hex with OpenSSL's EVP interface, and compares two hex
 * digests without regard to letter case.
 */
#include "middleware/formats/Sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

namespace ferrolin {

std::optional<std::string> FileSha256Hex(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  char buffer[65536];
  // A final short read sets failbit but leaves gcount above zero, so the loop still hashes that
  // tail; the next read returns nothing and ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(file.gcount()));
  }
  // bad separates a read error from the normal end of file, which sets only eof and fail.
  if (file.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first: byte 0xA7 gives 'a' then '7'.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

bool SameSha256Hex(const std::string& a, const std::string& b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; };
  return a.size() == 64 && b.size() == 64 &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           // Letters g to z, which lower leaves alone, still fail isxdigit, so two equal texts
           // that are not hex are refused.
           return lower(x) == lower(y) && std::isxdigit(static_cast<unsigned char>(x));
         });
}

}  // namespace ferrolin
