// TConnectionTable: the node's message-channel connections as tasks see them: who is signed in on
// which connection, and the string property and role id that tasks attach to it. A session id
// belongs to exactly one connection and ends with it.
//
// Thread contract: any thread (the loop adds and removes, task workers read and set properties).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ferrolin {

struct TConnectionRecord {
  std::string PeerAddress;
  std::string UserId;  // empty until signed in
  std::int64_t SessionId = 0;
  std::int64_t PublicSessionId = 0;
  std::string StrProp;
  std::string RoleId;
  // A property task with valid credentials has named this connection: a desktop client tags its
  // connection that way instead of signing in, and receives notices all the same.
  bool Vouched = false;
};

class TConnectionTable {
 public:
  void Add(std::int64_t connectionId, std::string peerAddress);
  void Remove(std::int64_t connectionId);
  void SignIn(std::int64_t connectionId, const std::string& userId, std::int64_t sessionId,
              std::int64_t publicSessionId);

  // False when there is no such connection. Both vouch for the connection (the tasks that call
  // them have checked the credentials).
  bool SetStrProp(std::int64_t connectionId, const std::string& value);
  bool SetRoleId(std::int64_t connectionId, const std::string& value);

  std::optional<TConnectionRecord> Find(std::int64_t connectionId) const;
  struct TSessionOwner {
    std::string UserId;
    std::int64_t ConnectionId = 0;
  };
  // Who signed in with `sessionId` (its own or its public session id), on which connection.
  std::optional<TSessionOwner> OwnerOfSession(std::int64_t sessionId) const;
  // Connections whose string property equals `strProp` exactly.
  std::vector<std::int64_t> WithStrProp(const std::string& strProp) const;
  std::size_t Size() const;
  // Calls `visit` with every record, under the table's lock: keep it short.
  void ForEach(const std::function<void(const TConnectionRecord&)>& visit) const;

 private:
  void ForgetSessions(const TConnectionRecord& record);

  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, TConnectionRecord> records_;
  // Session id (own and public) -> connection id.
  std::unordered_map<std::int64_t, std::int64_t> sessions_;
};

}  // namespace ferrolin
