// TBlowCore: the Blowfish block cipher (64-bit blocks, 16 rounds, keys of 1 to 56 bytes) with its
// key-dependent state. Blocks are two big-endian 32-bit halves, so results match every standard
// Blowfish in ECB mode. TKvFish builds the text cipher on top of it.
//
// Not thread-safe: one thread at a time (const operations may run concurrently).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ferrolin {

class TBlowCore {
 public:
  // Starts from the initial state, not yet keyed.
  TBlowCore();

  // Runs the key schedule over `key`. The caller checks the length (1 to 56 bytes).
  void SetKey(std::string_view key);

  void EncryptBlock(std::uint32_t& left, std::uint32_t& right) const;
  void DecryptBlock(std::uint32_t& left, std::uint32_t& right) const;

  // ECB over `blocks` 8-byte blocks, in place.
  void EncryptBlocks(std::uint8_t* data, std::size_t blocks) const;
  void DecryptBlocks(std::uint8_t* data, std::size_t blocks) const;

 private:
  static constexpr int kRounds = 16;

  std::uint32_t F(std::uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
  }

  std::array<std::uint32_t, kRounds + 2> p_;
  std::array<std::array<std::uint32_t, 256>, 4> s_;
};

}  // namespace ferrolin
