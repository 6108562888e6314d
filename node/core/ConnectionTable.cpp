/*
 * Keeps one record per message-channel connection plus a reverse index from session ids to
 * connection ids, both guarded by one mutex so any thread may call. Add creates a record, SignIn
 * fills the user and session ids and points them at the connection, the property setters mark it
 * vouched, and Remove drops the record together with its index entries. Lookups return copies or
 * id lists, so no caller holds a reference into the maps once the lock is released.
 */
#include "node/core/ConnectionTable.h"

namespace ferrolin {

void TConnectionTable::Add(std::int64_t connectionId, std::string peerAddress) {
  std::lock_guard lock(mutex_);
  // operator[] creates the record when absent; calling Add again for an id keeps its sign-in and
  // properties and replaces only the peer address.
  records_[connectionId].PeerAddress = std::move(peerAddress);
}

void TConnectionTable::Remove(std::int64_t connectionId) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(connectionId);
  if (it == records_.end()) return;
  // The session entries go before the record, so that no sessions_ entry is left naming an erased
  // connection, which OwnerOfSession's at() relies on.
  ForgetSessions(it->second);
  records_.erase(it);
}

void TConnectionTable::ForgetSessions(const TConnectionRecord& record) {
  // Zero means no session and is never indexed.
  for (const std::int64_t id : {record.SessionId, record.PublicSessionId}) {
    if (id != 0) sessions_.erase(id);
  }
}

void TConnectionTable::SignIn(std::int64_t connectionId, const std::string& userId,
                              std::int64_t sessionId, std::int64_t publicSessionId) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(connectionId);
  if (it == records_.end()) return;
  // The old ids are dropped first. For example, a connection signed in with 5 and 6 that signs in
  // again with 7 and 8 leaves only 7 and 8 mapped to it.
  ForgetSessions(it->second);
  it->second.UserId = userId;
  it->second.SessionId = sessionId;
  it->second.PublicSessionId = publicSessionId;
  for (const std::int64_t id : {sessionId, publicSessionId}) {
    if (id != 0) sessions_[id] = connectionId;
  }
}

bool TConnectionTable::SetStrProp(std::int64_t connectionId, const std::string& value) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(connectionId);
  if (it == records_.end()) return false;
  it->second.StrProp = value;
  // Setting a property counts as vouching, even when the connection never signed in.
  it->second.Vouched = true;
  return true;
}

bool TConnectionTable::SetRoleId(std::int64_t connectionId, const std::string& value) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(connectionId);
  if (it == records_.end()) return false;
  it->second.RoleId = value;
  it->second.Vouched = true;
  return true;
}

std::optional<TConnectionRecord> TConnectionTable::Find(std::int64_t connectionId) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(connectionId);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<TConnectionTable::TSessionOwner> TConnectionTable::OwnerOfSession(
    std::int64_t sessionId) const {
  // Zero is refused before taking the lock, since it is never a key in sessions_.
  if (sessionId == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return std::nullopt;
  return TSessionOwner{records_.at(session->second).UserId, session->second};
}

std::vector<std::int64_t> TConnectionTable::WithStrProp(const std::string& strProp) const {
  std::vector<std::int64_t> ids;
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : records_) {
    // A linear scan over every record. An empty strProp matches every connection that has no
    // string property.
    if (record.StrProp == strProp) ids.push_back(id);
  }
  return ids;
}

void TConnectionTable::ForEach(const std::function<void(const TConnectionRecord&)>& visit) const {
  std::lock_guard lock(mutex_);
  // std::mutex is not recursive, so a visit that calls back into this table would deadlock.
  for (const auto& [id, record] : records_) visit(record);
}

std::size_t TConnectionTable::Size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace ferrolin
