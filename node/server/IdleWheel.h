// TIdleWheel: finds connections that stayed silent too long with one wheel of one-second slots, so
// that activity costs a timestamp write and not a timer per connection.
//
// A connection sits in the slot of its earliest possible expiry. When the wheel reaches that slot
// it looks at the connection's last activity: still silent -> expired; otherwise it moves on to the
// slot of its new expiry. Timeouts must be shorter than the wheel (kSlots seconds).
//
// Not thread-safe: the node's loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace ferrolin {

class TIdleWheel {
 public:
  static constexpr int kSlots = 4096;
  using TKey = std::uint64_t;

  // Starts watching `key` (now active) with `timeoutSeconds` of allowed silence.
  void Add(TKey key, std::int64_t nowSeconds, int timeoutSeconds);
  void Touch(TKey key, std::int64_t nowSeconds);
  // Gives a watched key another allowed silence, counted from its last activity; a longer one
  // costs nothing until the key's slot comes round.
  void SetTimeout(TKey key, int timeoutSeconds);
  void Remove(TKey key);
  // Advances to `nowSeconds` and calls `expired` for each connection whose silence reached its
  // timeout (it is no longer watched afterwards).
  void Advance(std::int64_t nowSeconds, const std::function<void(TKey)>& expired);
  std::size_t Size() const { return entries_.size(); }

 private:
  struct TEntry {
    std::int64_t LastActive;
    int Timeout;
  };
  void Place(TKey key, std::int64_t expiry);

  std::unordered_map<TKey, TEntry> entries_;
  std::vector<std::vector<TKey>> slots_ = std::vector<std::vector<TKey>>(kSlots);
  std::int64_t now_ = -1;  // last second processed
};

}  // namespace ferrolin
