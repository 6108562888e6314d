// TUserConnection: the session with the middleware server.
//
// It holds the server settings, finds the user node (directly, by name resolution, or through the
// root node's addressing service), opens the message channel to the node's message port, checks the
// node's connection notice, signs a user in, keeps the channel alive with heartbeats, tells other
// components where nodes are (LocateNode) and runs the connection-property tasks. Failures leave a
// last-error pair that TakeLastError hands out once.
//
// Threads. The thread that constructs the connection is its main thread: the response dispatcher,
// the channel-failure handling and Cleanup run there, posted to that thread's MessageLoop, and the
// main thread's loop must keep turning while the connection is in use. Connect, Login and
// Disconnect block their caller (any thread) and keep the caller's loop turning while they wait;
// the socket's notifications go to the loop of the thread that called Connect. The message channel
// has a send thread, a receive thread and a heartbeat timer thread. Property setters, the events'
// assignment and the destructor belong to the main thread (debug builds check the setters and the
// destructor); the state getters may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "middleware/formats/KvParcel.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/session/ParcelRing.h"
#include "middleware/session/SysCritical.h"
#include "platform/Clock.h"
#include "platform/MessageLoop.h"
#include "platform/ThreadOwner.h"

namespace ferrolin {

class TBClientSocket;
class TBCustomSocket;
class TBCustomWinSocket;
class TReceiveResponseThread;
class TSendRequestThread;
class TThreadTimer;

class TUserConnection;
using TUserConnectionEvent = std::function<void(TUserConnection& sender)>;
// Called by the dispatcher for every pushed message, with the sender id. The parcel stays the
// dispatcher's: a receiver copies what it keeps.
using TReceiverHook = std::function<void(TKvParcel& parcel, const std::string& sender_id)>;

struct TNodeAddressRecord {
  std::string NodeId;
  std::string NodeName;
  int NodeType = 0;
  std::string NodeAddress;  // dotted address, host name, empty or "0.0.0.0"
  int NodeMsgPort = 0;
  int NodeTaskPort = 0;
  int NodeWebPort = 0;
  int NodeWsPort = 0;
  std::string AddressedAddress = "0.0.0.0";
  std::chrono::system_clock::time_point AddressedTime;
};

struct TLoadNodeRecord {
  std::string NodeId;
  std::string NodeAddress;
  int NodeMsgPort = 0;
  int NodeTaskPort = 0;
  int Reserved1 = 0;
  int Reserved2 = 0;
  double Load = 0;
  std::string CKLBString;
};

// Where a node can be reached (the out values of LocateNode and AddressNode).
struct TNodeLocation {
  std::string Address = "0.0.0.0";
  int MsgPort = 0;
  int TaskPort = 0;
  int WebPort = 0;
  int WsPort = 0;
};

class TUserConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Protocol time-outs and intervals are read from `clock`; tests pass one they move by hand.
  explicit TUserConnection(std::shared_ptr<TClock> clock = TClock::Steady());
  ~TUserConnection();
  TUserConnection(const TUserConnection&) = delete;
  TUserConnection& operator=(const TUserConnection&) = delete;

  // ---- Published properties (a rejected value keeps the old one and shows an "Invalid" notice)
  // ----
  std::string TransferKey() const;
  void SetTransferKey(const std::string& value);
  std::string RootNodeId() const;
  void SetRootNodeId(const std::string& value);
  std::string RootNodeAddress() const;
  void SetRootNodeAddress(const std::string& value);
  int RootNodeAddressingPort() const { return root_node_addressing_port_; }
  void SetRootNodeAddressingPort(int value);
  std::string StandbyRootNodeAddress() const;
  void SetStandbyRootNodeAddress(const std::string& value);
  int StandbyRootNodeAddressingPort() const { return standby_root_node_addressing_port_; }
  void SetStandbyRootNodeAddressingPort(int value);
  std::string UserNodeId() const;
  void SetUserNodeId(const std::string& value);
  std::string UserNodeAddress() const;
  void SetUserNodeAddress(const std::string& value);
  int UserNodeMsgPort() const { return user_node_msg_port_; }
  void SetUserNodeMsgPort(int value);
  int UserNodeTaskPort() const { return user_node_task_port_; }
  void SetUserNodeTaskPort(int value);
  bool InIntraWeb() const { return in_intra_web_; }
  void SetInIntraWeb(bool value) {
    main_thread_.AssertOwner("TUserConnection::SetInIntraWeb");
    in_intra_web_ = value;
  }
  int UserHeartbeatInterval() const { return user_heartbeat_interval_; }
  void SetUserHeartbeatInterval(int value);
  std::string UserId() const;
  void SetUserId(const std::string& value);
  std::string UserPassword() const;
  void SetUserPassword(const std::string& value);
  bool BalanceQueryEnabled() const { return balance_query_enabled_; }
  void SetBalanceQueryEnabled(bool value) {
    main_thread_.AssertOwner("TUserConnection::SetBalanceQueryEnabled");
    balance_query_enabled_ = value;
  }
  int BalanceQueryInterval() const { return balance_query_interval_; }
  void SetBalanceQueryInterval(int value) {
    main_thread_.AssertOwner("TUserConnection::SetBalanceQueryInterval");
    balance_query_interval_ = value;
  }
  std::string SDKVersion() const { return "4.5.9.0"; }
  void SetSDKVersion(const std::string&) {}  // read-only: a stored value is ignored

  // ---- Events ----
  TUserConnectionEvent OnConnectSuccess, OnConnectFail, OnLoginSuccess, OnLoginFail;
  TUserConnectionEvent OnLogoutSuccess, OnLogoutFail, OnDisconnect, OnUserSupplant;
  // Raised on the heartbeat thread: OnHeartbeatSent, OnAddrQuery, OnLoadQueryStart.
  TUserConnectionEvent OnHeartbeatSent, OnHeartbeatOk, OnLoadQueryStart, OnLoadQueryEnd;
  TUserConnectionEvent OnAddrQuery, OnNABArrived;

  // ---- Operations ----
  // A user node that the root's addressing named and that then could not be reached is forgotten:
  // UserNodeAddress goes back to the caller's own setting, so the next Connect asks the root again.
  bool Connect();
  // Also makes a Connect that another thread is waiting in give up at once.
  bool Disconnect();
  bool Login();
  bool LocateNode(const std::string& node_id, TNodeLocation& location);
  bool AddressNode(const std::string& node_id, TNodeLocation& location);
  bool SetConnectionStrProp(const std::string& value);
  bool SetConnectionRoleId(const std::string& value);
  bool ClearConnectionStrProp();
  bool ClearConnectionRoleId();
  // Hands out the pending error pair and empties it.
  void TakeLastError(std::u16string& code, std::u16string& text);

  // ---- Run-time state (any thread) ----
  bool Connected() const { return connected_; }
  bool LoggedIn() const { return logged_in_; }
  bool Connecting() const { return connecting_; }
  std::int64_t ConnectionId() const { return connection_id_; }
  std::int64_t SessionId() const { return session_id_; }
  std::int64_t PublicSessionId() const { return public_session_id_; }
  // Whom a task request speaks for, read at one moment (the texts under one lock).
  struct TTaskSender {
    std::string TransferKey;
    std::string UserId;
    std::string UserNodeId;
    std::string UserPassword;
    bool LoggedIn = false;
    std::int64_t SessionId = 0;
    std::int64_t PublicSessionId = 0;
  };
  TTaskSender TaskSender() const;
  std::string ConnectAddress() const;
  std::string CompressMode() const;
  std::string UserName() const;
  std::string UserAttr() const;
  std::string UserDesc() const;
  int UserType() const { return user_type_; }
  int RootWebPort() const { return root_web_port_; }
  int RootWsPort() const { return root_ws_port_; }
  int ThisWebPort() const { return this_web_port_; }
  int ThisWsPort() const { return this_ws_port_; }
  std::thread::id OwnerThreadId() const;
  bool OwnerBusy() const { return owner_busy_; }
  void SetOwnerBusy(bool value);
  const TSystemCritical& SystemCritical() const { return system_critical_; }

  // ---- Message channel ----
  bool PushRequest(std::unique_ptr<TKvParcel> parcel);
  std::unique_ptr<TKvParcel> PopRequest();
  // Also tells the main thread that responses are waiting.
  bool PushResponse(std::unique_ptr<TKvParcel> parcel);
  std::unique_ptr<TKvParcel> PopResponse();
  bool SendHeartbeat();
  bool SendAddressQuery();
  bool SendLoadQuery();
  void UpdateNodeList(const std::string& node_list, const std::string& port_list);
  void UpdateBalanceList(const std::string& text);
  std::vector<TNodeAddressRecord> NodeCache() const;
  std::vector<TLoadNodeRecord> BalanceList() const;
  // Any thread: the main thread then closes the channel (Disconnect).
  void PostChannelFailure();
  // The receiver hook; `receiver` identifies who installed it, so only that one removes it.
  void SetReceiverHook(const void* receiver, TReceiverHook hook);
  void RemoveReceiverHook(const void* receiver);

  // Components that refer to the connection hear of its destruction here.
  void AddFreeNotification(const void* listener, std::function<void()> notice);
  void RemoveFreeNotification(const void* listener);

  // Task exchanges watch the channel: `wake_fd` (an eventfd) is signalled when it goes down or
  // comes back; a watcher drains it and looks at Connected() again.
  void AddChannelWatch(int wake_fd);
  void RemoveChannelWatch(int wake_fd);

  // The image of the last answer to a task the connection committed itself.
  std::string LastResponse() const;

 private:
  enum class TConnectOutcome { Success, NoSocket, NoNotice };

  // Connect
  bool ConnectSteps();
  bool DecideConnectAddress();
  void ForgetAddressedNode();
  TConnectOutcome OpenChannel(const std::string& address, int port);
  bool ConnectStandby();
  void DiscardChannel();
  void QuietTeardown();
  void StartHeartbeat();

  // Socket handlers
  void SocketConnect(TBCustomWinSocket& socket);
  void SocketDisconnect();
  void SocketError(TBCustomWinSocket& socket, int& error_code);
  void ChannelDown();

  // Main thread
  void ScheduleCleanup();
  void Cleanup();
  void StopChannelThreads();
  void ScheduleDispatch();
  void DispatchResponses();
  void DispatchResponse(TKvParcel& parcel);
  void ConnectionNotice(TKvParcel& parcel);
  void LoginAnswer(TKvParcel& parcel);
  void HeartbeatAnswer(TKvParcel& parcel);
  void BalanceAnswer(TKvParcel& parcel);
  void ForwardMessage(TKvParcel& parcel, const std::string& sender_id);
  void NodeNotice(TResponseId response_id, TKvParcel& parcel);
  void ReadPorts(TKvParcel& parcel);
  void CloseSocket();
  void PostToMain(std::function<void()> task);

  // Heartbeat thread
  void HeartbeatTick(TThreadTimer& timer);
  bool SendHeartbeatOrQuery();
  std::unique_ptr<TKvParcel> NewRequest(TRequestId request_id) const;
  bool QueueRequest(std::unique_ptr<TKvParcel> request, const TUserConnectionEvent& event);

  // Tasks
  bool ConnectionPropertyTask(TTaskId task_id, const std::string* str_prop,
                              const std::string* role_id);

  // Waiting
  bool WaitWhile(std::chrono::milliseconds limit, const std::function<bool()>& busy);
  long long SecondsSince(Clock::rep since) const;
  Clock::rep NowRep() const;
  Clock::rep DayAgoRep() const;
  void WakeWaiters();
  void SignalChannelWatches();

  // Properties and errors
  void SetLastError(const std::string& code, const std::string& text);
  void Raise(const TUserConnectionEvent& event);
  void RaiseGuarded(const TUserConnectionEvent& event);
  std::string Prop(const std::string& field) const;
  bool UserNodeIsRoot() const;

  const std::shared_ptr<TClock> clock_;
  std::shared_ptr<MessageLoop> main_loop_;
  TThreadOwner main_thread_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted work checks it is still wanted

  // Settings (text under props_mutex_)
  mutable std::mutex props_mutex_;
  std::string transfer_key_;
  std::string root_node_id_;
  std::string root_node_address_;
  std::string standby_root_node_address_;
  std::string user_node_id_;
  std::string user_node_address_;
  // While user_node_address_ holds the root's answer: the caller's own setting it replaced.
  std::optional<std::string> addressed_from_;
  std::string user_id_;
  std::string user_password_;
  std::atomic<int> root_node_addressing_port_ = kAddressingPort;
  std::atomic<int> standby_root_node_addressing_port_ = kAddressingPort;
  std::atomic<int> user_node_msg_port_ = kMessagePort;
  std::atomic<int> user_node_task_port_ = kTaskPort;
  std::atomic<bool> in_intra_web_ = false;
  std::atomic<int> user_heartbeat_interval_ = 150;
  std::atomic<bool> balance_query_enabled_ = false;
  std::atomic<int> balance_query_interval_ = 30;

  // Run-time state (texts under state_mutex_)
  mutable std::mutex state_mutex_;
  std::string connect_address_;
  std::string compress_mode_ = "GZIP";
  std::string user_name_, user_attr_, user_desc_;
  std::string last_error_code_, last_error_text_;
  std::string last_response_;
  std::thread::id owner_thread_id_;
  std::atomic<bool> connected_ = false;
  std::atomic<bool> logged_in_ = false;
  std::atomic<bool> connecting_ = false;
  std::atomic<std::int64_t> connection_id_ = 0;
  std::atomic<std::int64_t> session_id_ = 0;
  std::atomic<std::int64_t> public_session_id_ = 0;
  std::atomic<int> user_type_ = 0;
  std::atomic<int> root_web_port_ = 0, root_ws_port_ = 0, this_web_port_ = 0, this_ws_port_ = 0;
  std::atomic<bool> owner_busy_ = false;
  std::atomic<bool> login_timer_enabled_ = false;
  std::atomic<bool> cleanup_scheduled_ = false;
  std::atomic<bool> dispatch_scheduled_ = false;

  // Heartbeat
  std::mutex heartbeat_mutex_;
  std::condition_variable heartbeat_answer_;
  TClock::TJumpToken heartbeat_jump_;
  bool heartbeat_answered_ = false;  // under heartbeat_mutex_
  std::atomic<Clock::rep> last_heartbeat_time_{0};
  std::atomic<Clock::rep> last_load_query_time_{0};

  // Message channel objects (under channel_mutex_; handlers never take it)
  std::mutex channel_mutex_;
  std::unique_ptr<TBClientSocket> socket_;
  std::unique_ptr<TSendRequestThread> send_thread_;
  std::unique_ptr<TReceiveResponseThread> receive_thread_;
  std::unique_ptr<TThreadTimer> heartbeat_timer_;
  TParcelRing request_ring_{64};
  TParcelRing response_ring_{512};

  // Node cache and balance list, each under its own lock
  mutable std::mutex node_cache_mutex_;
  std::vector<TNodeAddressRecord> node_cache_;
  mutable std::mutex balance_mutex_;
  std::vector<TLoadNodeRecord> balance_list_;

  // Hooks, listeners and waiters
  mutable std::mutex hooks_mutex_;
  const void* receiver_ = nullptr;
  TReceiverHook receiver_hook_;
  std::vector<std::pair<const void*, std::function<void()>>> free_notifications_;
  std::vector<int> channel_watches_;
  std::vector<std::weak_ptr<MessageLoop>> waiters_;

  TSystemCritical system_critical_;
};

}  // namespace ferrolin
