// TMemoryStream: a growable byte buffer with a position, the carrier that parcels, codecs, recordsets
// and downloads hand each other. Bytes are kept in a std::string (8-bit, not text).
//
// Not thread-safe: one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ferrolin {

class TMemoryStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : data_(std::move(bytes)) {}

  std::size_t Size() const { return data_.size(); }
  std::size_t Position() const { return position_; }
  // Positions past the end are allowed; a later write fills the gap with zero bytes.
  void Seek(std::size_t position) { position_ = position; }

  void Clear() {
    data_.clear();
    position_ = 0;
  }
  // Cuts or extends (with zero bytes) the content; the position is kept within the new size.
  void SetSize(std::size_t size) {
    data_.resize(size);
    position_ = std::min(position_, size);
  }

  // Writes at the position, overwriting or extending, and advances the position.
  void Write(std::string_view bytes) {
    if (position_ > data_.size()) data_.resize(position_);
    const std::size_t overlap = std::min(bytes.size(), data_.size() - position_);
    data_.replace(position_, overlap, bytes);
    position_ += bytes.size();
  }
  // Reads up to `count` bytes from the position into `out`; returns the number read.
  std::size_t Read(void* out, std::size_t count) {
    if (position_ >= data_.size()) return 0;
    count = std::min(count, data_.size() - position_);
    std::memcpy(out, data_.data() + position_, count);
    position_ += count;
    return count;
  }

  const std::string& Bytes() const { return data_; }
  std::string& MutableBytes() { return data_; }

 private:
  std::string data_;
  std::size_t position_ = 0;
};

}  // namespace ferrolin
