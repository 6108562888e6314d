/*
 * Makes, signs with and verifies Ed25519 release keys through OpenSSL's EVP interface, carrying
 * keys and signatures as fixed-size base64. Key generation yields a PKCS #8 PEM and the raw public
 * key. Signing reads that PEM back and signs in one call. Verifying rebuilds the public key from
 * its 32 raw bytes. FromBase64 checks every base64 input: it trims blanks, demands the exact
 * length and re-encodes to refuse non-canonical text, so IsReleaseKey and VerifyRelease agree on
 * what a key is. Each OpenSSL object is held in a unique_ptr with its free function, so every
 * return path releases it.
 */
#include "middleware/formats/ReleaseSignature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <vector>

namespace ferrolin {
namespace {

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using TBio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Raw sizes of an Ed25519 public key and signature; they fix the base64 lengths that FromBase64
// accepts.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // Text of only blanks gives an empty string, which then fails every length check.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Base64(const unsigned char* bytes, std::size_t size) {
  // Four characters per started group of three bytes, padding included: 32 bytes give 44
  // characters, 64 bytes give 88.
  std::string text(4 * ((size + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  // EVP_EncodeBlock returns the number of characters written, with no line breaks, and the string
  // is cut to that count.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Exactly `size` bytes from canonical base64, or nothing.
std::optional<std::vector<unsigned char>> FromBase64(const std::string& raw, std::size_t size) {
  const std::string text = Trimmed(raw);
  // The length is checked before decoding, so for a key only 44 characters can pass.
  if (text.size() != 4 * ((size + 2) / 3)) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes behind '=' padding as zeros, so they are subtracted: 44
  // characters decode to 33 bytes, and one '=' leaves 32.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (static_cast<std::size_t>(n) - padding != size) return std::nullopt;
  bytes.resize(size);
  // Re-encoding must reproduce the text exactly, which refuses spellings that set unused low bits
  // and still decode to the same bytes.
  if (Base64(bytes.data(), bytes.size()) != text) return std::nullopt;
  return bytes;
}

}  // namespace

bool IsReleaseKey(const std::string& publicKeyBase64) {
  return FromBase64(publicKeyBase64, kKeySize).has_value();
}

bool MakeReleaseKeyPair(TReleaseKeyPair& pair, std::string& error) {
  TKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  unsigned char raw[kKeySize];
  std::size_t rawSize = sizeof raw;
  TBio pem(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !pem || EVP_PKEY_get_raw_public_key(key.get(), raw, &rawSize) != 1 ||
      rawSize != kKeySize ||
      PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    error = "OpenSSL cannot make an Ed25519 key.";
    return false;
  }
  char* text = nullptr;
  // The pointer points into the BIO's own buffer, so the text is copied before pem is freed on
  // return.
  const long size = BIO_get_mem_data(pem.get(), &text);
  pair.PrivatePem.assign(text, static_cast<std::size_t>(size));
  pair.PublicKeyBase64 = Base64(raw, rawSize);
  return true;
}

bool SignRelease(const std::string& privatePem, const std::string& data, std::string& signature,
                 std::string& error) {
  TBio pem(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())), &BIO_free);
  TKey key(pem ? PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr) : nullptr,
           &EVP_PKEY_free);
  // A well-formed PEM of another algorithm, such as RSA, is refused here with the same message.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    error = "The key is no Ed25519 private key in PEM.";
    return false;
  }
  TContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char bytes[kSignatureSize];
  std::size_t size = sizeof bytes;
  // Ed25519 signs the whole message in one call and takes no separate digest, hence the null
  // digest in the init and EVP_DigestSign rather than update and final.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), bytes, &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    error = "OpenSSL cannot sign with the key.";
    return false;
  }
  signature = Base64(bytes, size);
  return true;
}

bool VerifyRelease(const std::string& publicKeyBase64, const std::string& data,
                   const std::string& signatureBase64, std::string& error) {
  const auto raw = FromBase64(publicKeyBase64, kKeySize);
  if (!raw) {
    error = "The trusted release key is not 32 bytes of base64.";
    return false;
  }
  const auto signature = FromBase64(signatureBase64, kSignatureSize);
  if (!signature) {
    error = "The release signature is not 64 bytes of base64.";
    return false;
  }
  TKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()),
           &EVP_PKEY_free);
  TContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    error = "The release signature does not verify.";
    return false;
  }
  error.clear();
  return true;
}

}  // namespace ferrolin
