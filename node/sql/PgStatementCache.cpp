/*
 * Keeps each template in a map for lookup and a list for recency; each map slot holds its list
 * iterator, so a hit moves to the front and eviction takes the back. Names leaving the cache wait
 * in evicted_ until TakeEvicted hands them out.
 */
#include "node/sql/PgStatementCache.h"

#include <utility>

namespace ferrolin {

std::optional<TPgStatementCache::TEntry> TPgStatementCache::Find(const std::string& templ) {
  const auto it = entries_.find(templ);
  if (it == entries_.end()) return std::nullopt;
  // splice relinks the node without invalidating the stored iterator, so Place stays valid.
  order_.splice(order_.begin(), order_, it->second.Place);
  return it->second.Entry;
}

std::string TPgStatementCache::NameFor() {
  return "ferrolin_" + std::to_string(next_name_++);
}

void TPgStatementCache::Settle(const std::string& templ, const std::string& name) {
  // A template settled again first queues its old name for deallocation instead of keeping two
  // entries.
  Forget(templ);
  if (capacity_ == 0) {
    // With no room, a name just prepared is queued for deallocation at once.
    if (!name.empty()) evicted_.push_back(name);
    return;
  }
  while (entries_.size() >= capacity_) Forget(order_.back());
  order_.push_front(templ);
  entries_.emplace(templ, TSlot{{name}, order_.begin()});
}

void TPgStatementCache::Forget(const std::string& templ) {
  const auto it = entries_.find(templ);
  if (it == entries_.end()) return;
  if (!it->second.Entry.Name.empty()) evicted_.push_back(it->second.Entry.Name);
  order_.erase(it->second.Place);
  entries_.erase(it);
}

std::vector<std::string> TPgStatementCache::TakeEvicted() {
  return std::exchange(evicted_, {});
}

void TPgStatementCache::Clear() {
  order_.clear();
  entries_.clear();
  evicted_.clear();
}

}  // namespace ferrolin
