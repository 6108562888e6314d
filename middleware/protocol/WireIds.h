// The ids that say what a parcel is: the request ids of the message channel, the response ids the
// node answers and pushes with, and the task ids of the task port. Their values are the wire's and
// never change; a parcel carries them as integer goods ("RequestId", "ResponseId", "TaskId").
//
// Constants only; any thread.
#pragma once

#include <cstdint>

namespace ferrolin {

// "RequestId" of a message-channel request, client to node.
enum class TRequestId : std::int32_t {
  Login = 1,
  Heartbeat = 2,
  LoadQuery = 8888,
  AddressQuery = 9999,
};

// "ResponseId" of a parcel on the message channel, node to client: answers and pushed notices.
enum class TResponseId : std::int32_t {
  LoginAnswer = 1,
  HeartbeatAnswer = 2,
  LogoutAnswer = 3,
  OneUserMessage = 4,
  MultiUserMessage = 5,
  NodeRegistered = 6,
  NodeUpdated = 7,
  NodeRemoved = 8,
  RootNodeDropped = 9,
  NodeOffline = 10,
  RootNodeConnected = 11,
  UserSupplant = 12,
  // Node notices without an event of their own: forwarded to the receiver hook only.
  UnnamedNotice13 = 13,
  UnnamedNotice14 = 14,
  UserGroupUpdated = 15,
  UserGroupRemoved = 16,
  GroupMemberJoin = 17,
  GroupMemberQuit = 18,
  // A group notice without an event of its own, unless it is an RPC request.
  UnnamedGroupNotice19 = 19,
  UserGroupMessage = 20,
  CallbackMessage = 21,
  AllConnectionsMessage = 22,
  OneConnectionMessage = 23,
  IntPropConnectionsMessage = 24,
  StrPropConnectionsMessage = 25,
  RoleIdConnectionsMessage = 26,
  BalanceAnswer = 8888,
  ConnectionNotice = 9999,
};

// "TaskId" of a task parcel on the task port (the root's addressing port takes Addressing only).
enum class TTaskId : std::int32_t {
  Addressing = 1,
  FileSize = 33,
  FileBlock = 35,
  PluginCall = 53,
  QueryDataset = 61,
  ExecuteSQL = 107,
  SetConnectionStrProp = 116,
  ClearConnectionStrProp = 123,
  SetConnectionRoleId = 150,
  ClearConnectionRoleId = 153,
  // The operator's push to the connections of a node (ferrolin-node push, ferrolin-kv).
  PushNotice = 9022,
};

// "FunctionId" of the INI plug-in's inner request, carried by a PluginCall task.
enum class TPluginFunctionId : std::int32_t {
  ProbeIniFile = 1,
  ReadString = 7,
};

// The value as the parcel's integer goods carries it.
constexpr std::int32_t ToWire(TRequestId id) {
  return static_cast<std::int32_t>(id);
}
constexpr std::int32_t ToWire(TResponseId id) {
  return static_cast<std::int32_t>(id);
}
constexpr std::int32_t ToWire(TTaskId id) {
  return static_cast<std::int32_t>(id);
}
constexpr std::int32_t ToWire(TPluginFunctionId id) {
  return static_cast<std::int32_t>(id);
}

}  // namespace ferrolin
