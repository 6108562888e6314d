// TDBAPool: hands out remote-SQL accessors and bounds how many exist at once. Accessors are never
// reused: each acquisition creates one, each release destroys it; an accessor carries its slot
// index in its Tag.
//
// Thread contract: any thread; the slot table is guarded by a lock, since the client's main thread
// and its sign-in worker both use the pool. An accessor itself belongs to whoever acquired it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ferrolin {

class TDBAccessor;

class TDBAPool {
 public:
  TDBAPool();
  // Destroys the accessors still out.
  ~TDBAPool();
  TDBAPool(const TDBAPool&) = delete;
  TDBAPool& operator=(const TDBAPool&) = delete;

  // 1..16; not while accessors are out. Replaces the slot table by MinObjects free slots.
  std::int32_t MinObjects() const;
  void SetMinObjects(std::int32_t value);
  // 1..64, not below MinObjects; not while accessors are out.
  std::int32_t MaxObjects() const;
  void SetMaxObjects(std::int32_t value);

  // A new accessor, or null when MaxObjects are out.
  TDBAccessor* AcquireAccessor();
  // Destroys an accessor this pool handed out.
  void ReleaseAccessor(TDBAccessor* accessor);

  std::int32_t InUseCount() const;

 private:
  struct TSlot {
    bool InUse = false;
    std::unique_ptr<TDBAccessor> Accessor;
  };

  mutable std::mutex lock_;
  std::int32_t min_objects_ = 1;
  std::int32_t max_objects_ = 10;
  std::vector<TSlot> slots_;
  std::int32_t in_use_ = 0;
};

}  // namespace ferrolin
