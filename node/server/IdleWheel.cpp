#include "node/server/IdleWheel.h"

#include <algorithm>

namespace ferrolin {

void TIdleWheel::Place(TKey key, std::int64_t expiry) {
  // Never behind the hand, or it would wait a whole turn.
  if (now_ >= 0) expiry = std::max(expiry, now_ + 1);
  slots_[static_cast<std::size_t>(expiry % kSlots)].push_back(key);
}

void TIdleWheel::Add(TKey key, std::int64_t nowSeconds, int timeoutSeconds) {
  timeoutSeconds = std::clamp(timeoutSeconds, 1, kSlots - 1);
  entries_[key] = {nowSeconds, timeoutSeconds};
  if (now_ < 0) now_ = nowSeconds;
  Place(key, nowSeconds + timeoutSeconds);
}

void TIdleWheel::Touch(TKey key, std::int64_t nowSeconds) {
  if (const auto it = entries_.find(key); it != entries_.end()) it->second.LastActive = nowSeconds;
}

void TIdleWheel::SetTimeout(TKey key, int timeoutSeconds) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const int timeout = std::clamp(timeoutSeconds, 1, kSlots - 1);
  // A shorter one must be placed anew, or the key would be looked at only at its old expiry.
  if (timeout < it->second.Timeout) Place(key, it->second.LastActive + timeout);
  it->second.Timeout = timeout;
}

// The key stays in its slot; the slot pass skips keys without an entry.
void TIdleWheel::Remove(TKey key) {
  entries_.erase(key);
}

void TIdleWheel::Advance(std::int64_t nowSeconds, const std::function<void(TKey)>& expired) {
  if (now_ < 0) now_ = nowSeconds;
  // After a long stall one full turn visits every slot once.
  if (nowSeconds - now_ > kSlots) now_ = nowSeconds - kSlots;
  while (now_ < nowSeconds) {
    ++now_;
    std::vector<TKey> due;
    due.swap(slots_[static_cast<std::size_t>(now_ % kSlots)]);
    for (const TKey key : due) {
      const auto it = entries_.find(key);
      if (it == entries_.end()) continue;
      const std::int64_t expiry = it->second.LastActive + it->second.Timeout;
      if (expiry <= nowSeconds) {
        entries_.erase(it);
        expired(key);
      } else {
        Place(key, expiry);
      }
    }
  }
}

}  // namespace ferrolin
