#include "middleware/formats/PacketFraming.h"

#include <limits>

namespace ferrolin {

std::string PacketPrefix(std::size_t length) {
  std::string prefix = std::to_string(length);
  prefix.push_back('\r');
  return prefix;
}

std::string BuildPacket(std::string_view image) {
  std::string packet = PacketPrefix(image.size());
  packet.append(image);
  return packet;
}

std::optional<std::int32_t> ParsePacketLength(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  if (negative || value <= 0) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void TPacketCutter::Feed(std::string_view bytes) {
  if (invalid_) return;
  buffer_.append(bytes);
}

TPacketCutter::TCutResult TPacketCutter::Next(std::string& image) {
  if (invalid_) return TCutResult::Invalid;
  if (length_ < 0) {
    const TCutResult prefix = ReadPrefix();
    if (prefix != TCutResult::Packet) return prefix;
  }
  if (static_cast<std::int64_t>(Buffered()) < length_) return TCutResult::NeedMore;
  const auto length = static_cast<std::size_t>(length_);
  if (!limits_.KeepSurplus || start_ + length == buffer_.size()) {
    // Nothing after the image is kept: the buffer becomes the image, with no copy to allocate.
    buffer_.erase(0, start_);
    buffer_.resize(length);
    image.swap(buffer_);
    buffer_.clear();
    start_ = 0;
    length_ = -1;
    return TCutResult::Packet;
  }
  image.assign(buffer_, start_, length);
  start_ += length;
  length_ = -1;
  Compact();
  return TCutResult::Packet;
}

void TPacketCutter::Reset() {
  buffer_.clear();
  start_ = 0;
  length_ = -1;
  invalid_ = false;
}

// Packet here means "the length is known now".
TPacketCutter::TCutResult TPacketCutter::ReadPrefix() {
  const std::size_t cr = buffer_.find('\r', start_);
  const std::size_t limit_end = start_ + limits_.PrefixLimit;
  // A CR past the limit counts as missing, so the verdict does not depend on how bytes were
  // chunked.
  if (cr == std::string::npos || cr > limit_end) {
    if (Buffered() <= limits_.PrefixLimit) return TCutResult::NeedMore;
    invalid_ = true;
    return TCutResult::Invalid;
  }
  const auto length = ParsePacketLength(std::string_view(buffer_).substr(start_, cr - start_));
  if (!length || *length > limits_.MaxLength) {
    invalid_ = true;
    return TCutResult::Invalid;
  }
  length_ = *length;
  start_ = cr + 1;
  return TCutResult::Packet;
}

// Drops consumed bytes once they outweigh the live ones, so cutting stays linear overall.
void TPacketCutter::Compact() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

}  // namespace ferrolin
