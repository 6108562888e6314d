// TKvFish: the Blowfish text cipher. Turns 8-bit text into printable cipher text and back: padding
// to whole 8-byte blocks, Blowfish in ECB mode, and a Base64-style encoding over the 64-character
// alphabet
// "+-0-9A-Za-z" without padding characters.
//
// Not thread-safe: one thread at a time (a parcel owns one and uses it on its own thread).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "middleware/formats/BlowCore.h"
#include "middleware/formats/ConvertError.h"

namespace ferrolin {

// A bad key, or use before a key was set.
class EKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cipher text that decodes to too few bytes for a block.
class EInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TKvFish {
 public:
  TKvFish();
  ~TKvFish();
  TKvFish(const TKvFish&) = delete;
  TKvFish& operator=(const TKvFish&) = delete;

  // Keys the cipher with 1 to 56 bytes; otherwise raises EKeyError and keeps the previous key.
  void SetKey(std::string_view key);

  // Pads, enciphers and encodes; the empty text stays empty. Raises EKeyError without a key.
  std::string EncryptString(std::string_view plain) const;
  // The same into `cipherText`, whose storage is reused.
  void EncryptString(std::string_view plain, std::string& cipherText) const;

  // Decodes, deciphers and unpads. Raises EKeyError without a key, EConvertError on a character
  // outside the alphabet, EInputError when fewer than 8 bytes (or a partial block) decode.
  std::string DecryptString(std::string_view cipherText) const;

 private:
  void RequireKey() const;

  // The key schedule, shared with this thread's schedule cache; null until a key is set.
  std::shared_ptr<const TBlowCore> core_;
};

}  // namespace ferrolin
