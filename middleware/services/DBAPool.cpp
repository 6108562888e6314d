/*
 * Bounds and tracks remote-SQL accessors in a slot table guarded by one mutex. AcquireAccessor
 * fills the first free slot, or appends one, and stamps the slot index into the accessor's Tag.
 * ReleaseAccessor finds the slot by that Tag, destroys the accessor and drops free slots from the
 * end. The limit setters refuse changes while any accessor is out, and they report a refusal
 * through ShowInvalidValue only after the lock is released.
 */
#include "middleware/services/DBAPool.h"

#include "middleware/services/DbAccessor.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {
namespace {

constexpr const char* kAllocated = "Can not change this property when objects have be allocated.";

}  // namespace

TDBAPool::TDBAPool() : slots_(1) {}

TDBAPool::~TDBAPool() = default;

std::int32_t TDBAPool::MinObjects() const {
  std::lock_guard lock(lock_);
  return min_objects_;
}

std::int32_t TDBAPool::MaxObjects() const {
  std::lock_guard lock(lock_);
  return max_objects_;
}

std::int32_t TDBAPool::InUseCount() const {
  std::lock_guard lock(lock_);
  return in_use_;
}

void TDBAPool::SetMinObjects(std::int32_t value) {
  const char* refusal = nullptr;
  {
    std::lock_guard lock(lock_);
    // An unchanged value returns before the range check, so no notice is shown for it.
    if (value == min_objects_) return;
    if (value < 1 || value > 16) {
      refusal = "Invalid value! (1-16 be allowed)";
    } else if (in_use_ > 0) {
      refusal = kAllocated;
    } else {
      min_objects_ = value;
      slots_.clear();
      slots_.resize(static_cast<std::size_t>(value));
      // Raising the minimum above the maximum lifts the maximum with it: a minimum of 12 with a
      // maximum of 10 makes the maximum 12.
      if (max_objects_ < value) max_objects_ = value;
    }
  }
  // The notice may be modal: shown outside the lock.
  if (refusal) ShowInvalidValue(refusal);
}

void TDBAPool::SetMaxObjects(std::int32_t value) {
  const char* refusal = nullptr;
  {
    std::lock_guard lock(lock_);
    if (value == max_objects_) return;
    if (value < 1 || value > 64) {
      refusal = "Invalid value! (1-64 be allowed)";
    } else if (value < min_objects_) {
      refusal = "Invalid value! (MaxObjects must be higher than MinObjects)";
    } else if (in_use_ > 0) {
      refusal = kAllocated;
    } else {
      max_objects_ = value;
    }
  }
  if (refusal) ShowInvalidValue(refusal);
}

TDBAccessor* TDBAPool::AcquireAccessor() {
  std::lock_guard lock(lock_);
  if (in_use_ >= max_objects_) return nullptr;
  // The search takes the first free slot, so a slot freed in the middle of the table is reused
  // before the table grows.
  std::size_t index = 0;
  while (index < slots_.size() && slots_[index].InUse) ++index;
  // When every slot is taken but the count is below MaxObjects, the table grows by one, so its
  // size can exceed MinObjects.
  if (index == slots_.size()) slots_.emplace_back();
  TSlot& slot = slots_[index];
  slot.Accessor = std::make_unique<TDBAccessor>();
  slot.Accessor->SetTag(static_cast<std::int32_t>(index));
  slot.InUse = true;
  ++in_use_;
  return slot.Accessor.get();
}

void TDBAPool::ReleaseAccessor(TDBAccessor* accessor) {
  if (!accessor) return;
  // This is declared outside the locked block, so the accessor's destructor runs after the mutex
  // is released.
  std::unique_ptr<TDBAccessor> released;
  {
    // Under the lock the slot is freed, and then free slots at the end are dropped: a table of
    // [used, free, free] shrinks to one slot.
    std::lock_guard lock(lock_);
    const auto index = static_cast<std::size_t>(accessor->Tag());
    // A pointer whose Tag names another slot, a free slot or a different accessor is ignored, and
    // the count stays unchanged.
    if (index < slots_.size() && slots_[index].InUse && slots_[index].Accessor.get() == accessor) {
      slots_[index].InUse = false;
      released = std::move(slots_[index].Accessor);
      --in_use_;
    }
    while (!slots_.empty() && !slots_.back().InUse) slots_.pop_back();
  }
}

}  // namespace ferrolin
