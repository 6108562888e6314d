// Packet framing of both middleware channels: the image length in ASCII decimal, one carriage
// return, the parcel image. Nothing else travels between packets.
//
// TPacketCutter takes the bytes a socket delivers, in whatever pieces they come, and hands out
// complete images. A malformed length prefix, a prefix that grows past the channel's limit without
// a CR, or a length above the channel's maximum makes the stream invalid for good: the caller drops
// the connection, since there is no way to find the next packet boundary again.
//
// Thread contract: a cutter belongs to one thread at a time; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrolin {

// The rules that differ between the two channels.
struct TPacketLimits {
  // The most bytes that may sit in the buffer while no CR has arrived.
  std::size_t PrefixLimit;
  // The largest image length accepted.
  std::int64_t MaxLength;
  // Whether bytes after an image start the next packet (message channel) or are thrown away
  // (task channel: one packet per exchange).
  bool KeepSurplus;
};

inline constexpr std::int64_t kUnlimitedPacketLength = INT64_MAX;
inline constexpr TPacketLimits kMessageChannelLimits{32, kUnlimitedPacketLength, true};
inline constexpr TPacketLimits kTaskChannelLimits{20, 33'554'432, false};

// "<L>\r" for an image of `length` bytes.
std::string PacketPrefix(std::size_t length);
// The whole packet around `image`.
std::string BuildPacket(std::string_view image);

// The length text before the CR as the channels read it: leading spaces are skipped, an optional
// sign and decimal digits must make up the rest and fit a 32-bit integer. Returns nullopt when the
// text is blank or does not convert, or the value is not positive.
std::optional<std::int32_t> ParsePacketLength(std::string_view text);

class TPacketCutter {
 public:
  enum class TCutResult {
    NeedMore,  // no complete packet yet
    Packet,    // `image` holds the next image
    Invalid,   // the stream is broken; every later call says so again
  };

  explicit TPacketCutter(TPacketLimits limits) : limits_(limits) {}

  // Appends received bytes.
  void Feed(std::string_view bytes);
  // Cuts the next image off the buffer when it is complete.
  TCutResult Next(std::string& image);

  // Bytes held that belong to no handed-out image (prefix text included while no length is known).
  std::size_t Buffered() const { return buffer_.size() - start_; }
  // The memory the buffer holds: at least Buffered(), and kept after the bytes are cut off.
  std::size_t Capacity() const { return buffer_.capacity(); }
  // The length of the image being received, or -1 while its prefix is incomplete.
  std::int64_t PendingLength() const { return length_; }
  bool IsInvalid() const { return invalid_; }
  // Forgets everything, including an earlier invalid state.
  void Reset();

 private:
  TCutResult ReadPrefix();
  void Compact();

  TPacketLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;  // bytes before start_ are consumed
  std::int64_t length_ = -1;
  bool invalid_ = false;
};

}  // namespace ferrolin
