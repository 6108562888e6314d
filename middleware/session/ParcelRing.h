// TParcelRing: the fixed-size ring of parcels between a message channel's threads (request ring:
// 64 slots, response ring: 512). A push onto a full ring fails and the parcel is freed.
//
// Thread contract: any thread; every operation takes the ring's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "middleware/formats/KvParcel.h"

namespace ferrolin {

class TParcelRing {
 public:
  explicit TParcelRing(std::size_t capacity) : slots_(capacity) {}

  // False when full (the parcel is freed).
  bool Push(std::unique_ptr<TKvParcel> parcel) {
    std::lock_guard lock(mutex_);
    if (full_) return false;
    slots_[write_] = std::move(parcel);
    empty_ = false;
    write_ = (write_ + 1) % slots_.size();
    full_ = write_ == read_;
    return true;
  }

  // The oldest parcel, or null when empty.
  std::unique_ptr<TKvParcel> Pop() {
    std::lock_guard lock(mutex_);
    if (empty_) return nullptr;
    auto parcel = std::move(slots_[read_]);
    full_ = false;
    read_ = (read_ + 1) % slots_.size();
    empty_ = read_ == write_;
    return parcel;
  }

  // Frees every queued parcel.
  void Clear() {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) slot.reset();
    read_ = write_ = 0;
    empty_ = true;
    full_ = false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TKvParcel>> slots_;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  bool empty_ = true;
  bool full_ = false;
};

}  // namespace ferrolin
