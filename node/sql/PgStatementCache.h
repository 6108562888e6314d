// TPgStatementCache: the statement templates (node/sql/SqlTemplate.h) that one PostgreSQL
// connection has prepared, under which names, and those that would not prepare there (they run
// as text). It holds at most `capacity` templates; past that the least recently used is forgotten,
// and its name is handed out once so that the connection deallocates it.
//
// Thread contract: one thread at a time, as its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ferrolin {

class TPgStatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit TPgStatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  struct TEntry {
    std::string Name;  // empty: the template would not prepare; run the text
  };
  // What is known of `templ`, made the most recently used; nullopt when it is not known yet.
  std::optional<TEntry> Find(const std::string& templ);
  // A name, new on this connection, to prepare `templ` under.
  std::string NameFor();
  // Records how preparing `templ` went: under `name`, or failed (empty `name`).
  void Settle(const std::string& templ, const std::string& name);
  // Forgets `templ` (its prepared form no longer serves); its name goes to the deallocations.
  void Forget(const std::string& templ);
  // Names of prepared statements the connection should deallocate, taken once.
  std::vector<std::string> TakeEvicted();
  // A new connection knows nothing.
  void Clear();

  std::size_t Size() const { return entries_.size(); }

 private:
  using TOrder = std::list<std::string>;  // templates, the most recently used first
  struct TSlot {
    TEntry Entry;
    TOrder::iterator Place;
  };

  std::size_t capacity_;
  std::uint64_t next_name_ = 1;
  TOrder order_;
  std::unordered_map<std::string, TSlot> entries_;
  std::vector<std::string> evicted_;
};

}  // namespace ferrolin
