// TMsgReceiver: turns the messages a node pushes over the message channel into typed events.
//
// While active it sits in the user connection's receiver hook: the connection's dispatcher hands it
// every pushed parcel with a sender id; the receiver copies the parcel into its ring and, on a
// later turn of the main loop, raises the event that belongs to the parcel's ResponseId, unpacking
// nested message bodies and workflow notices on the way. The parcel handed to an event belongs to
// the receiver and is freed when the handler returns; a handler keeps what it needs by copying.
//
// Thread contract: main thread only (the thread that constructs it; debug builds check it); the
// ring has its own lock all the same. Events are raised on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "middleware/formats/KvParcel.h"
#include "platform/MessageLoop.h"
#include "platform/ThreadOwner.h"

namespace ferrolin {

class TUserConnection;

enum TActionType : std::uint8_t {
  wfCreate = 0,
  wfRemove = 1,
  wfAdvance = 2,
  wfReject = 3,
  wfComplete = 4
};

class TMsgReceiver {
 public:
  using TMessageEvent = std::function<void(TKvParcel& msgParcel, const std::string& fromId)>;
  using TCallbackMessageEvent =
      std::function<void(TKvParcel& msgParcel, const std::string& dllFilename)>;
  using TOnWorkflowActionEvent = std::function<void(
      TActionType actionType, const std::string& flowInstanceId, const std::string& taskId)>;
  using TNodeEvent = std::function<void(const std::string& nodeId)>;
  using TNodeUpdatedEvent =
      std::function<void(const std::string& oldNodeId, const std::string& newNodeId)>;
  using TNotifyEvent = std::function<void(TMsgReceiver& sender)>;
  using TGroupUpdatedEvent =
      std::function<void(const std::string& oldGroupId, const std::string& newGroupId)>;
  using TGroupEvent = std::function<void(const std::string& groupId)>;
  using TGroupMemberJoinEvent = std::function<void(
      const std::string& groupId, const std::string& userId, const std::string& userName)>;
  using TGroupMemberQuitEvent =
      std::function<void(const std::string& groupId, const std::string& userId)>;
  using TUserGroupMessageEvent =
      std::function<void(const std::string& groupId, TKvParcel& msgParcel)>;
  using TUserGroupLargeMessageEvent =
      std::function<void(const std::string& groupId, const std::string& msgId)>;

  static constexpr std::size_t kRingSize = 512;

  TMsgReceiver();
  ~TMsgReceiver();
  TMsgReceiver(const TMsgReceiver&) = delete;
  TMsgReceiver& operator=(const TMsgReceiver&) = delete;

  // The connection whose pushed messages are received; cleared when that connection is destroyed.
  TUserConnection* UserConnection() const { return user_connection_; }
  void SetUserConnection(TUserConnection* connection);
  // True while the receiver hook is installed. Setting True without a connection has no effect;
  // setting False removes the hook and discards every queued message.
  bool Active() const { return active_; }
  void SetActive(bool value);
  void Deactivate() { SetActive(false); }
  // Seconds, 1-900 (default 30); stored only.
  int TaskTimeout() const { return task_timeout_; }
  void SetTaskTimeout(int seconds);

  // The receiver hook: copies `parcel` (keyed with the connection's transfer key) into the ring.
  void QueueMessage(TKvParcel& parcel, const std::string& senderId);
  // Raises the events of every queued message; normally run by the loop shortly after queueing.
  void DeliverMessages();

  TMessageEvent OnOneUserMessage, OnMultiUserMessage, OnAllConnectionsMessage,
      OnOneConnectionMessage, OnIntPropConnectionsMessage, OnStrPropConnectionsMessage,
      OnRoleIdConnectionsMessage;
  TCallbackMessageEvent OnCallbackMessage;
  TOnWorkflowActionEvent OnWorkflowAction;
  TNodeEvent OnNodeRegistered, OnNodeRemoved, OnNodeOffline;
  TNodeUpdatedEvent OnNodeUpdated;
  TNotifyEvent OnRootNodeDropped, OnRootNodeConnected;
  TGroupUpdatedEvent OnUserGroupUpdated;
  TGroupEvent OnUserGroupRemoved;
  TGroupMemberJoinEvent OnGroupMemberJoin;
  TGroupMemberQuitEvent OnGroupMemberQuit;
  TUserGroupMessageEvent OnUserGroupMessage;
  TUserGroupLargeMessageEvent OnUserGroupLargeMessage;

 private:
  struct TMessageRecord {
    std::unique_ptr<TKvParcel> Parcel;
    std::string SenderId;
  };

  void InstallHook();
  void RemoveHook();
  void ClearRing();
  void Deliver(TKvParcel& parcel, const std::string& senderId);
  // The message event with the body rule (nested body when the parcel names a plug-in) and the
  // workflow rule.
  void RaiseMessage(const TMessageEvent& event, TKvParcel& parcel, const std::string& senderId,
                    bool workflow);
  // Raises OnWorkflowAction when `parcel` is a workflow notice; true when it was one.
  bool WorkflowRule(TKvParcel& parcel);

  std::shared_ptr<MessageLoop> loop_;
  TThreadOwner main_thread_;
  TUserConnection* user_connection_ = nullptr;
  bool active_ = false;
  int task_timeout_ = 30;
  std::mutex ring_mutex_;
  std::deque<TMessageRecord> ring_;
  bool delivery_scheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ferrolin
