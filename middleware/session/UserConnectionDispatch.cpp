// TUserConnection: the response dispatcher, on the main thread.

#include <algorithm>

#include "middleware/session/UserConnection.h"
#include "middleware/session/UserConnectionShared.h"

namespace ferrolin {

using namespace std::chrono_literals;
using namespace user_connection;
using R = TResponseId;

// Only the call that flips dispatch_scheduled_ from false to true posts a task, so any number of
// pushes made before the main thread runs cost a single DispatchResponses.
void TUserConnection::ScheduleDispatch() {
  if (dispatch_scheduled_.exchange(true)) return;
  PostToMain([this] { DispatchResponses(); });
}

// Runs on the main thread and drains the response ring until PopResponse yields nothing, handling
// parcels in ring order.
void TUserConnection::DispatchResponses() {
  // Cleared first: a response pushed while this batch runs schedules the next one.
  dispatch_scheduled_ = false;
  while (auto parcel = PopResponse()) DispatchResponse(*parcel);
  // WakeWaiters runs once per batch, after every popped parcel has been handled.
  WakeWaiters();
}

void TUserConnection::DispatchResponse(TKvParcel& parcel) {
  // The integer is cast straight to TResponseId; a value that matches no case falls to default,
  // and the parcel is dropped with no effect.
  const auto response_id = static_cast<TResponseId>(parcel.GetIntegerGoods("ResponseId"));
  // Sender name for notices from the node itself: a UserNodeId of "n1" gives "system@n1". It is
  // built for every parcel, even for cases that never use it.
  const std::string system_sender = "system@" + UserNodeId();
  switch (response_id) {
    case R::LoginAnswer:
      LoginAnswer(parcel);
      break;
    case R::HeartbeatAnswer:
      HeartbeatAnswer(parcel);
      break;
    case R::LogoutAnswer:
      // A logout answer only clears the logged-in flag; no event is raised and the socket is left
      // open.
      logged_in_ = false;
      break;
    case R::OneUserMessage:
    case R::MultiUserMessage:
    case R::AllConnectionsMessage:
    case R::OneConnectionMessage:
    case R::IntPropConnectionsMessage:
    case R::StrPropConnectionsMessage:
    case R::RoleIdConnectionsMessage:
    // For callback messages the sender is read from FromPluginId, and for the other user messages
    // from FromUserId; both are decrypted.
    case R::CallbackMessage: {
      const std::string sender = parcel.GetDecryptedGoods(
          response_id == R::CallbackMessage ? "FromPluginId" : "FromUserId");
      // Parcels that carry P2SP_RPC_Request are not handed to the receiver hook here.
      if (!parcel.GoodsExists("P2SP_RPC_Request")) ForwardMessage(parcel, sender);
      break;
    }
    case R::NodeRegistered:
    case R::NodeUpdated:
    case R::NodeRemoved:
    case R::RootNodeDropped:
    case R::NodeOffline:
      // The node cache is updated under its own lock before the hook runs, so a hook that reads
      // the cache already sees the change.
      NodeNotice(response_id, parcel);
      ForwardMessage(parcel, system_sender);
      break;
    case R::RootNodeConnected:
    case R::UnnamedNotice13:
    case R::UnnamedNotice14:
    case R::UserGroupUpdated:
    case R::UserGroupRemoved:
    case R::GroupMemberJoin:
    case R::GroupMemberQuit:
      ForwardMessage(parcel, system_sender);
      break;
    // Another login took this session. The flag is cleared and OnUserSupplant is raised before
    // CloseSocket, so handlers run while the socket is still open.
    case R::UserSupplant:
      logged_in_ = false;
      Raise(OnUserSupplant);
      CloseSocket();
      break;
    case R::UnnamedGroupNotice19:
    case R::UserGroupMessage:
      // Uses the same P2SP_RPC_Request filter as user messages, but the parcel is forwarded as
      // coming from the system sender.
      if (!parcel.GoodsExists("P2SP_RPC_Request")) ForwardMessage(parcel, system_sender);
      break;
    case R::BalanceAnswer:
      BalanceAnswer(parcel);
      break;
    case R::ConnectionNotice:
      ConnectionNotice(parcel);
      break;
    default:
      break;
  }
}

// The hook is copied under hooks_mutex_ and called after the lock is released. A hook that
// replaces the receiver hook therefore does not block on hooks_mutex_, and a hook cleared at the
// same moment still runs once through the copy.
void TUserConnection::ForwardMessage(TKvParcel& parcel, const std::string& sender_id) {
  TReceiverHook hook;
  {
    std::lock_guard lock(hooks_mutex_);
    hook = receiver_hook_;
  }
  if (hook) hook(parcel, sender_id);
}

// Reads the four port numbers; both ConnectionNotice and LoginAnswer call it.
void TUserConnection::ReadPorts(TKvParcel& parcel) {
  root_web_port_ = parcel.GetIntegerGoods("RootWebPort");
  root_ws_port_ = parcel.GetIntegerGoods("RootWsPort");
  this_web_port_ = parcel.GetIntegerGoods("ThisWebPort");
  this_ws_port_ = parcel.GetIntegerGoods("ThisWsPort");
}

// Handles the node's answer to the connection handshake. A false ProcessResult returns before any
// field, flag or waiter is touched.
void TUserConnection::ConnectionNotice(TKvParcel& parcel) {
  if (!parcel.GetBooleanGoods("ProcessResult")) return;
  // ConnectionId and PublicSessionId are replaced only when present; a missing one keeps its
  // previous value.
  if (parcel.GoodsExists("ConnectionId")) connection_id_ = parcel.GetInt64Goods("ConnectionId");
  if (parcel.GoodsExists("PublicSessionId")) {
    public_session_id_ = parcel.GetInt64Goods("PublicSessionId");
  }
  ReadPorts(parcel);
  UpdateNodeList(parcel.GetBinaryGoods("NodeList"), parcel.GetBinaryGoods("PortList"));
  // OnNABArrived is raised once the node list is updated, before the verify check runs.
  RaiseGuarded(OnNABArrived);
  // With ConnectionVerifyId present, the connection counts only if decoding it, keyed with the
  // decimal connection id ("42" for id 42), gives TransferKey(). A mismatch or bad hex leaves
  // connected_ false and calls ChannelDown. Without the field the connection is accepted as it is.
  if (parcel.GoodsExists("ConnectionVerifyId")) {
    bool verified = false;
    try {
      verified = DecodeKeyedHex(parcel.GetStringGoods("ConnectionVerifyId"),
                                std::to_string(connection_id_.load())) == TransferKey();
    } catch (const std::exception&) {
      // Not hexadecimal: not the proof either.
    }
    connected_ = verified;
    if (!verified) ChannelDown();
  } else {
    connected_ = true;
  }
  // compress_mode_ is a string read under state_mutex_, so it is written under that lock too.
  if (parcel.GoodsExists("CompressMode")) {
    std::lock_guard lock(state_mutex_);
    compress_mode_ = parcel.GetStringGoods("CompressMode");
  }
  if (parcel.GoodsExists("BalanceNodeList")) {
    UpdateBalanceList(parcel.GetBinaryGoods("BalanceNodeList"));
  }
  // The connecting state ends and the heartbeat clock resets whether or not verification passed.
  // heartbeat_answered_ is set under heartbeat_mutex_ before notify_all, so a waiter cannot miss
  // the wakeup between checking the flag and waiting.
  connecting_ = false;
  last_heartbeat_time_ = NowRep();
  {
    std::lock_guard lock(heartbeat_mutex_);
    heartbeat_answered_ = true;
  }
  heartbeat_answer_.notify_all();
}

// On success it stores the session ids, the user fields (under state_mutex_), the ports and the
// node list, then marks the user logged in and stops the login timer. OnLoginSuccess is raised
// last, so handlers see the complete state.
void TUserConnection::LoginAnswer(TKvParcel& parcel) {
  if (parcel.GetBooleanGoods("ProcessResult")) {
    session_id_ = parcel.GetInt64Goods("SessionId");
    public_session_id_ = parcel.GetInt64Goods("PublicSessionId");
    {
      std::lock_guard lock(state_mutex_);
      user_name_ = parcel.GetDecryptedGoods("UserName");
      user_attr_ = parcel.GetDecryptedGoods("UserAttr");
      user_desc_ = parcel.GetDecryptedGoods("UserDesc");
    }
    user_type_ = parcel.GetIntegerGoods("UserType");
    ReadPorts(parcel);
    UpdateNodeList(parcel.GetBinaryGoods("NodeList"), parcel.GetBinaryGoods("PortList"));
    logged_in_ = true;
    login_timer_enabled_ = false;
    last_heartbeat_time_ = NowRep();
    Raise(OnLoginSuccess);
    return;
  }
  // On failure it records error code "01001" with the node's decrypted FailReason, zeroes
  // session_id_ and closes the socket.
  SetLastError("01001", parcel.GetDecryptedGoods("FailReason"));
  login_timer_enabled_ = false;
  session_id_ = 0;
  CloseSocket();
  // The predicate never holds, so this waits the full 50 ms on the current message loop before
  // OnLoginFail is raised.
  MessageLoop::Current()->WaitFor(50ms, [] { return false; });
  Raise(OnLoginFail);
}

// Every heartbeat answer, whatever its ProcessResult, refreshes last_heartbeat_time_ and wakes
// heartbeat waiters. Only a true result carries a new public session id and node list.
void TUserConnection::HeartbeatAnswer(TKvParcel& parcel) {
  last_heartbeat_time_ = NowRep();
  {
    std::lock_guard lock(heartbeat_mutex_);
    heartbeat_answered_ = true;
  }
  heartbeat_answer_.notify_all();
  if (parcel.GetBooleanGoods("ProcessResult")) {
    public_session_id_ = parcel.GetInt64Goods("PublicSessionId");
    UpdateNodeList(parcel.GetBinaryGoods("NodeList"), parcel.GetBinaryGoods("PortList"));
    RaiseGuarded(OnNABArrived);
  }
  // OnHeartbeatOk is raised for every answer, including one with a false ProcessResult.
  RaiseGuarded(OnHeartbeatOk);
}

// OnLoadQueryEnd is raised whether or not the query succeeded; the balance list changes only on
// success.
void TUserConnection::BalanceAnswer(TKvParcel& parcel) {
  if (parcel.GetBooleanGoods("ProcessResult")) {
    UpdateBalanceList(parcel.GetBinaryGoods("BalanceNodeList"));
  }
  RaiseGuarded(OnLoadQueryEnd);
}

// Applies one node notice to node_cache_, holding node_cache_mutex_ for the whole switch.
void TUserConnection::NodeNotice(TResponseId response_id, TKvParcel& parcel) {
  // A time 24 hours back, far older than the 180-second limit RootNodeDropped applies, used for
  // new and offline records.
  const auto day_ago = std::chrono::system_clock::now() - 24h;
  // Builds a case-insensitive NodeId matcher, so "NodeA" matches a record "nodea".
  auto same_id = [](const std::string& id) {
    return [id](const TNodeAddressRecord& r) { return SameText(r.NodeId, id); };
  };
  auto fill = [&](TNodeAddressRecord& r) {
    r.NodeId = parcel.GetDecryptedGoods("NodeId");
    r.NodeName = parcel.GetDecryptedGoods("NodeName");
    r.NodeAddress = parcel.GetDecryptedGoods("NodeAddress");
    r.NodeType = parcel.GetIntegerGoods("NodeType");
    r.NodeMsgPort = parcel.GetIntegerGoods("NodeMsgPort");
    r.NodeTaskPort = parcel.GetIntegerGoods("NodeTaskPort");
    r.NodeWebPort = parcel.GetIntegerGoods("NodeWebPort");
    r.NodeWsPort = parcel.GetIntegerGoods("NodeWsPort");
  };
  std::lock_guard lock(node_cache_mutex_);
  auto& cache = node_cache_;
  switch (response_id) {
    // A registration appends a record filled from the parcel, with a day-old AddressedTime.
    case R::NodeRegistered: {
      TNodeAddressRecord record;
      fill(record);
      record.AddressedTime = day_ago;
      cache.push_back(record);
      break;
    }
    // Looks the record up by OldNodeId and refills it from the parcel, which can give it a new
    // NodeId. AddressedAddress and AddressedTime are kept. An unknown old id changes nothing.
    case R::NodeUpdated: {
      auto it =
          std::find_if(cache.begin(), cache.end(), same_id(parcel.GetDecryptedGoods("OldNodeId")));
      if (it != cache.end()) {
        const std::string addressed = it->AddressedAddress;
        const auto addressed_time = it->AddressedTime;
        fill(*it);
        it->AddressedAddress = addressed;
        it->AddressedTime = addressed_time;
      }
      break;
    }
    case R::NodeRemoved: {
      auto it =
          std::find_if(cache.begin(), cache.end(), same_id(parcel.GetDecryptedGoods("NodeId")));
      if (it != cache.end()) cache.erase(it);
      break;
    }
    case R::RootNodeDropped: {
      const auto limit = std::chrono::system_clock::now() - 180s;
      std::erase_if(cache, [&](const TNodeAddressRecord& r) {
        return (r.NodeAddress.empty() || r.NodeAddress == "0.0.0.0") && r.AddressedTime < limit;
      });
      break;
    }
    case R::NodeOffline: {
      auto it = std::find_if(cache.begin(), cache.end(),
                             same_id(parcel.GetDecryptedGoods("OfflineNodeId")));
      if (it != cache.end()) {
        it->AddressedAddress = "0.0.0.0";
        it->AddressedTime = day_ago;
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace ferrolin
