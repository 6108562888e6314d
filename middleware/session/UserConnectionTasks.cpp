// TUserConnection: the connection-property tasks.

#include "middleware/formats/KvCommon.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin {

namespace {

// Timeout handed to CommitTask by every connection-property task.
constexpr int kPropertyTaskTimeout = 60;

}  // namespace

// Sends one connection-property task to the user's node and waits for the answer. It returns false
// at once, with nothing sent, when the node id is blank or the connection is not up, and also when
// building the request throws.
bool TUserConnection::ConnectionPropertyTask(TTaskId task_id, const std::string* str_prop,
                                             const std::string* role_id) {
  const std::string node_id = UserNodeId();
  if (TrimText(node_id).empty() || !connected_) return false;
  TKvParcel request;
  try {
    PutTaskRequestHeader(request, *this, node_id, task_id);
    request.PutInt64Goods("ConnectionId", connection_id_);
    // A null str_prop or role_id leaves that field out of the request; the Clear wrappers pass
    // both as null.
    if (str_prop) request.PutStringGoods("StrProp", *str_prop);
    if (role_id) request.PutStringGoods("RoleId", *role_id);
  } catch (const std::exception&) {
    return false;
  }
  std::string answer;
  const bool committed = CommitTask(*this, node_id, request, answer, kPropertyTaskTimeout);
  TKvParcel response;
  // The answer is loaded with the request's cipher key, so its encrypted fields decode with that
  // key.
  response.SetCipherKey(request.CipherKey());
  const bool loaded = committed && response.LoadFromBuffer(answer);
  {
    std::lock_guard lock(state_mutex_);
    // The raw answer is kept in last_response_ even when the commit or the load failed.
    last_response_ = std::move(answer);
  }
  if (!loaded || response.GoodsCount() == 0) return false;
  const bool result = response.GetBooleanGoods("ProcessResult");
  // Only a failed role-id task records the node's ErrorCode and ErrorText; the other tasks just
  // return false.
  if (!result && task_id == TTaskId::SetConnectionRoleId) {
    SetLastError(response.GetDecryptedGoods("ErrorCode"), response.GetDecryptedGoods("ErrorText"));
  }
  return result;
}

bool TUserConnection::SetConnectionStrProp(const std::string& value) {
  return ConnectionPropertyTask(TTaskId::SetConnectionStrProp, &value, nullptr);
}

bool TUserConnection::SetConnectionRoleId(const std::string& value) {
  return ConnectionPropertyTask(TTaskId::SetConnectionRoleId, nullptr, &value);
}

bool TUserConnection::ClearConnectionStrProp() {
  return ConnectionPropertyTask(TTaskId::ClearConnectionStrProp, nullptr, nullptr);
}

bool TUserConnection::ClearConnectionRoleId() {
  return ConnectionPropertyTask(TTaskId::ClearConnectionRoleId, nullptr, nullptr);
}

}  // namespace ferrolin
