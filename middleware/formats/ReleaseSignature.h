// Release signatures: Ed25519 (through OpenSSL's EVP) over the exact bytes of a published file.
// An operator keeps the private key (PEM, PKCS #8); clients trust the public key, written as one
// line of base64 of its raw 32 bytes; a signature travels as one line of base64 of its 64 bytes.
//
// Thread contract: any thread; no shared state.
#pragma once

#include <string>

namespace ferrolin {

struct TReleaseKeyPair {
  std::string PrivatePem;       // PKCS #8 PEM
  std::string PublicKeyBase64;  // raw 32 bytes, base64, no line break
};

// A fresh key pair; false with an English reason in `error` when OpenSSL cannot make one.
bool MakeReleaseKeyPair(TReleaseKeyPair& pair, std::string& error);

// The base64 signature of `data` under the PEM private key; false with `error` when the key is no
// Ed25519 private key.
bool SignRelease(const std::string& privatePem, const std::string& data, std::string& signature,
                 std::string& error);

// Whether `signatureBase64` (blanks and line breaks around it allowed) is a valid signature of
// `data` under `publicKeyBase64`. False with an English reason in `error`.
bool VerifyRelease(const std::string& publicKeyBase64, const std::string& data,
                   const std::string& signatureBase64, std::string& error);

// Whether `publicKeyBase64` decodes to a 32-byte key.
bool IsReleaseKey(const std::string& publicKeyBase64);

}  // namespace ferrolin
