/*
 * Keeps one record per connection id in `records_`, and `mutex_` guards every read and write. Add
 * creates a record that the sign-in and property setters then fill in, and Remove drops it.
 * Lookups by id, by session and by StrProp go through the same lock.
 */
#include "node/ConnectionTable.h"

namespace ferrolin {

void TConnectionTable::Add(std::int64_t connectionId, std::string peerAddress) {
  std::lock_guard lock(mutex_);
  // `operator[]` creates the record when the id is new. For an id already present, only
  // PeerAddress is replaced and the sign-in fields stay.
  records_[connectionId].PeerAddress = std::move(peerAddress);
}

void TConnectionTable::Remove(std::int64_t connectionId) {
  std::lock_guard lock(mutex_);
  records_.erase(connectionId);
}

void TConnectionTable::SignIn(std::int64_t connectionId, const std::string& userId,
                              std::int64_t sessionId, std::int64_t publicSessionId) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(connectionId);
  // An id that was never added, or was already removed, is ignored silently; the two setters below
  // report the same case as false.
  if (it == records_.end()) return;
  it->second.UserId = userId;
  it->second.SessionId = sessionId;
  it->second.PublicSessionId = publicSessionId;
}

bool TConnectionTable::SetStrProp(std::int64_t connectionId, const std::string& value) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(connectionId);
  if (it == records_.end()) return false;
  it->second.StrProp = value;
  return true;
}

bool TConnectionTable::SetRoleId(std::int64_t connectionId, const std::string& value) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(connectionId);
  if (it == records_.end()) return false;
  it->second.RoleId = value;
  return true;
}

std::optional<TConnectionRecord> TConnectionTable::Find(std::int64_t connectionId) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(connectionId);
  if (it == records_.end()) return std::nullopt;
  // Returns a copy, so the caller can read it after the lock is released.
  return it->second;
}

std::optional<std::string> TConnectionTable::UserOfSession(std::int64_t sessionId) const {
  // Zero is answered with nothing before the lock is taken, so it never matches any record.
  if (sessionId == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : records_) {
    // A session id may match either the private or the public id. The first matching record found
    // wins.
    if (record.SessionId == sessionId || record.PublicSessionId == sessionId) return record.UserId;
  }
  return std::nullopt;
}

std::vector<std::int64_t> TConnectionTable::WithStrProp(const std::string& strProp) const {
  std::vector<std::int64_t> ids;
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : records_) {
    // Linear scan over all records. An empty `strProp` matches every record whose StrProp is
    // empty.
    if (record.StrProp == strProp) ids.push_back(id);
  }
  return ids;
}

std::size_t TConnectionTable::Size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace ferrolin
