/*
 * Receives pushed messages from a user connection and hands them to the owner's handlers on the
 * main loop. Activating installs a receiver hook on the connection. Each parcel the hook gets is
 * copied into a bounded ring under a mutex, and one posted task per batch drains the ring through
 * Deliver, which dispatches on ResponseId to the matching handler. A shared alive flag, held
 * weakly by posted tasks and checked after each handler, stops delivery once the receiver is
 * destroyed. When the connection goes away, its free notification drops the hook state and the
 * ring.
 */
#include "middleware/session/MsgReceiver.h"

#include "middleware/protocol/WireIds.h"
#include "middleware/session/UserConnection.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {

// Captures the constructing thread's loop; delivery tasks are posted there.
TMsgReceiver::TMsgReceiver() : loop_(MessageLoop::Current()) {}

TMsgReceiver::~TMsgReceiver() {
  main_thread_.AssertOwner("TMsgReceiver::~TMsgReceiver");
  *alive_ = false;
  if (active_) SetActive(false);
  if (user_connection_) user_connection_->RemoveFreeNotification(this);
}

void TMsgReceiver::SetUserConnection(TUserConnection* connection) {
  main_thread_.AssertOwner("TMsgReceiver::SetUserConnection");
  if (connection == user_connection_) return;
  // Remembers whether the receiver was active, so the hook moves to the new connection. With a
  // null connection the receiver ends inactive.
  const bool wasActive = active_;
  if (active_) SetActive(false);
  if (user_connection_) user_connection_->RemoveFreeNotification(this);
  user_connection_ = connection;
  if (!user_connection_) return;
  user_connection_->AddFreeNotification(this, [this] {
    // The connection is going: its hook goes with it.
    user_connection_ = nullptr;
    active_ = false;
    ClearRing();
  });
  if (wasActive) SetActive(true);
}

void TMsgReceiver::SetActive(bool value) {
  main_thread_.AssertOwner("TMsgReceiver::SetActive");
  if (value == active_) return;
  if (value) {
    // Activating without a connection is silently ignored, and active_ stays false.
    if (!user_connection_) return;
    InstallHook();
    active_ = true;
  } else {
    RemoveHook();
    active_ = false;
    // Messages that are queued but not yet delivered are dropped on deactivation.
    ClearRing();
  }
}

void TMsgReceiver::SetTaskTimeout(int seconds) {
  main_thread_.AssertOwner("TMsgReceiver::SetTaskTimeout");
  if (seconds == task_timeout_) return;
  if (seconds < 1 || seconds > 900) {
    ShowInvalidValue("Invalid value! (Must be 1-900 seconds)");
    return;
  }
  task_timeout_ = seconds;
}

void TMsgReceiver::InstallHook() {
  user_connection_->SetReceiverHook(this, [this](TKvParcel& parcel, const std::string& senderId) {
    QueueMessage(parcel, senderId);
  });
}

void TMsgReceiver::RemoveHook() {
  if (user_connection_) user_connection_->RemoveReceiverHook(this);
}

void TMsgReceiver::ClearRing() {
  std::lock_guard lock(ring_mutex_);
  ring_.clear();
}

// Copies the parcel through a stream so the queued message does not depend on the caller's parcel
// after the hook returns. The copy gets the connection's transfer key so its encrypted goods stay
// readable. A parcel that fails to copy is dropped.
void TMsgReceiver::QueueMessage(TKvParcel& parcel, const std::string& senderId) {
  main_thread_.AssertOwner("TMsgReceiver::QueueMessage");
  auto copy = std::make_unique<TKvParcel>();
  if (user_connection_) copy->SetCipherKey(user_connection_->TransferKey());
  TMemoryStream stream;
  if (!parcel.SaveToStream(stream) || !copy->LoadFromStream(&stream)) return;
  {
    std::lock_guard lock(ring_mutex_);
    if (ring_.size() >= kRingSize) return;  // full: the newest message is dropped
    ring_.push_back({std::move(copy), senderId});
  }
  // Only one task is posted per batch; messages queued before it runs join the pending delivery.
  if (delivery_scheduled_) return;
  delivery_scheduled_ = true;
  // Delivered on the next turn of the loop: sooner than the original 100 ms batch, still after the
  // dispatcher has returned, and still batched with whatever it queues in the same pass.
  loop_->Post([this, alive = std::weak_ptr<bool>(alive_)] {
    // The weak pointer fails to lock once the receiver and its flag are gone, so the task then
    // does nothing.
    if (const auto a = alive.lock(); a && *a) DeliverMessages();
  });
}

void TMsgReceiver::DeliverMessages() {
  main_thread_.AssertOwner("TMsgReceiver::DeliverMessages");
  // A local strong copy keeps the flag readable even after a handler destroys this object.
  const std::shared_ptr<bool> alive = alive_;
  for (;;) {
    TMessageRecord record;
    {
      // The lock is held only to pop a record, never while a handler runs.
      std::lock_guard lock(ring_mutex_);
      if (ring_.empty()) break;
      record = std::move(ring_.front());
      ring_.pop_front();
    }
    Deliver(*record.Parcel, record.SenderId);
    if (!*alive) return;  // a handler destroyed the receiver
  }
  // Cleared only after draining, so messages queued during delivery are handled by this same loop
  // rather than by a new post.
  delivery_scheduled_ = false;
}

// A parcel carrying the workflow marker is consumed here: it reaches OnWorkflowAction, if that is
// set, and never the ordinary handler.
bool TMsgReceiver::WorkflowRule(TKvParcel& parcel) {
  if (!parcel.GoodsExists("$IsWorkflowMsg$")) return false;
  if (OnWorkflowAction) {
    // Only the low byte of ActionType is taken as the action.
    OnWorkflowAction(static_cast<TActionType>(parcel.GetIntegerGoods("ActionType") & 0xFF),
                     parcel.GetStringGoods("FlowInstanceId"), parcel.GetStringGoods("TaskId"));
  }
  return true;
}

void TMsgReceiver::RaiseMessage(const TMessageEvent& event, TKvParcel& parcel,
                                const std::string& senderId, bool workflow) {
  TKvParcel* body = &parcel;
  TKvParcel nested;
  // Messages relayed from a plug-in carry their real body nested in MessageBody, which is read
  // with the outer parcel's cipher key.
  if (parcel.GoodsExists("FromPluginId")) {
    nested.SetCipherKey(parcel.CipherKey());
    parcel.GetParcelGoods("MessageBody", nested);
    body = &nested;
  }
  // Only the kinds called with `workflow` true test the body for the workflow marker.
  if (workflow && WorkflowRule(*body)) return;
  if (event) event(*body, senderId);
}

void TMsgReceiver::Deliver(TKvParcel& parcel, const std::string& senderId) {
  using R = TResponseId;
  // Each case reads its own goods; node, group and user ids are read through GetDecryptedGoods.
  switch (static_cast<TResponseId>(parcel.GetIntegerGoods("ResponseId"))) {
    case R::OneUserMessage:
      return RaiseMessage(OnOneUserMessage, parcel, senderId, false);
    case R::MultiUserMessage:
      return RaiseMessage(OnMultiUserMessage, parcel, senderId, false);
    case R::CallbackMessage: {
      // Callback messages always unwrap MessageBody and always test it for the workflow marker,
      // whatever RaiseMessage would do.
      TKvParcel body;
      body.SetCipherKey(parcel.CipherKey());
      parcel.GetParcelGoods("MessageBody", body);
      if (!WorkflowRule(body) && OnCallbackMessage) OnCallbackMessage(body, senderId);
      return;
    }
    case R::AllConnectionsMessage:
      return RaiseMessage(OnAllConnectionsMessage, parcel, senderId, true);
    case R::OneConnectionMessage:
      return RaiseMessage(OnOneConnectionMessage, parcel, senderId, false);
    case R::IntPropConnectionsMessage:
      return RaiseMessage(OnIntPropConnectionsMessage, parcel, senderId, false);
    case R::StrPropConnectionsMessage:
      return RaiseMessage(OnStrPropConnectionsMessage, parcel, senderId, false);
    case R::RoleIdConnectionsMessage:
      return RaiseMessage(OnRoleIdConnectionsMessage, parcel, senderId, true);
    case R::NodeRegistered:
      if (OnNodeRegistered) OnNodeRegistered(parcel.GetDecryptedGoods("NodeId"));
      return;
    case R::NodeUpdated:
      if (OnNodeUpdated) {
        OnNodeUpdated(parcel.GetDecryptedGoods("OldNodeId"), parcel.GetDecryptedGoods("NodeId"));
      }
      return;
    case R::NodeRemoved:
      if (OnNodeRemoved) OnNodeRemoved(parcel.GetDecryptedGoods("NodeId"));
      return;
    case R::RootNodeDropped:
      if (OnRootNodeDropped) OnRootNodeDropped(*this);
      return;
    case R::NodeOffline:
      if (OnNodeOffline) OnNodeOffline(parcel.GetDecryptedGoods("OfflineNodeId"));
      return;
    case R::RootNodeConnected:
      if (OnRootNodeConnected) OnRootNodeConnected(*this);
      return;
    case R::UserGroupUpdated:
      if (OnUserGroupUpdated) {
        OnUserGroupUpdated(parcel.GetDecryptedGoods("OldGroupId"),
                           parcel.GetDecryptedGoods("NewGroupId"));
      }
      return;
    case R::UserGroupRemoved:
      if (OnUserGroupRemoved) OnUserGroupRemoved(parcel.GetDecryptedGoods("GroupId"));
      return;
    case R::GroupMemberJoin:
      if (OnGroupMemberJoin) {
        OnGroupMemberJoin(parcel.GetDecryptedGoods("GroupId"),
                          parcel.GetDecryptedGoods("JoinUserId"),
                          parcel.GetDecryptedGoods("JoinUserName"));
      }
      return;
    case R::GroupMemberQuit:
      if (OnGroupMemberQuit) {
        OnGroupMemberQuit(parcel.GetDecryptedGoods("GroupId"),
                          parcel.GetDecryptedGoods("QuitUserId"));
      }
      return;
    case R::UserGroupMessage: {
      const std::string groupId = parcel.GetDecryptedGoods("GroupId");
      // A large message carries only its id and no body, so it goes to its own handler.
      if (parcel.GoodsExists("LargeMessageId")) {
        if (OnUserGroupLargeMessage) {
          OnUserGroupLargeMessage(groupId, parcel.GetDecryptedGoods("LargeMessageId"));
        }
        return;
      }
      TKvParcel body;
      body.SetCipherKey(parcel.CipherKey());
      // The handler runs only when the body could be extracted.
      if (parcel.GetParcelGoods("MessageBody", body) && OnUserGroupMessage) {
        OnUserGroupMessage(groupId, body);
      }
      return;
    }
    default:
      return;  // the unnamed notices and unknown ids raise nothing
  }
}

}  // namespace ferrolin
