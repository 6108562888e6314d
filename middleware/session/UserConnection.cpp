/*
 * Keeps one client channel to a node. Properties are set on the main thread under `props_mutex_`.
 * `Connect` finds the address (dotted text, a resolved host name, or the root's addressing) and
 * opens a non-blocking socket. It then turns the caller's loop while waiting first for the connect
 * event and then for a connection id, and then starts the heartbeat timer. The socket handlers
 * start the send and receive threads; on loss they stop the timers and post a delayed `Cleanup` to
 * the main thread, which frees the channel and raises `OnDisconnect`. Requests pass through
 * `request_ring_` to the send thread, and answers through `response_ring_` to a dispatch. Posted
 * work checks the weak `alive_` token, so it does nothing once the object is destroyed.
 */
#include "middleware/session/UserConnection.h"

#include <cmath>
#include <utility>

#include "middleware/formats/KvCommon.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/ThreadTimer.h"
#include "middleware/session/UserConnectionShared.h"
#include "middleware/session/UserRequest.h"
#include "middleware/session/UserResponse.h"
#include "middleware/session/VorskSocket.h"
#include "platform/CodePage.h"
#include "platform/HostLookup.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {

using namespace user_connection;

namespace {

using namespace std::chrono_literals;

// The key of parcels until the application sets its own.
constexpr const char* kBuiltInTransferKey = "Kv7#Lw2@Qn5!Xe8$Rt4%Zp";
// Used twice by `OpenChannel`: once for the connect event and once more for the connection id
// notice.
constexpr auto kConnectWait = 30s;
// How long `Login` turns the loop waiting for the answer to clear `login_timer_enabled_`.
constexpr auto kLoginWait = 15s;
constexpr auto kHeartbeatAnswerWait = 14500ms;  // 15 whole seconds, rounded
// Delay of the one-shot main-loop timer that runs `Cleanup` after a lost channel.
constexpr auto kCleanupDelay = 50ms;
// The heartbeat timer ticks every 2 s; each tick decides whether a heartbeat or load query is due.
constexpr int kHeartbeatTickMs = 2000;

bool HasSpace(const std::string& text) {
  // Trims first, so outer blanks pass and only an inner space fails: " node1 " passes, "node 1" is
  // rejected.
  return TrimText(text).find(' ') != std::string::npos;
}

bool ValidPort(int value) {
  return value >= 1 && value <= 65535;
}

// Error texts are 8-bit in the system's ANSI code page; the pair handed out is wide.
std::u16string AnsiToWide(const std::string& text) {
  // A failed conversion yields an empty wide string, not an error.
  return MultiByteToWide(0, text).value_or(std::u16string());
}

std::string ExceptionClassName(const std::exception& e) {
  // Only `ESocketError` is named; every other exception is reported as "Exception".
  return dynamic_cast<const ESocketError*>(&e) ? "ESocketError" : "Exception";
}

}  // namespace

// ---- Construction ----

TUserConnection::TUserConnection(std::shared_ptr<TClock> clock)
    : clock_(std::move(clock)),
      main_loop_(MessageLoop::Current()),
      transfer_key_(kBuiltInTransferKey),
      heartbeat_jump_(clock_->OnJump([this] {
        { std::lock_guard lock(heartbeat_mutex_); }
        // The empty lock before the notify keeps a heartbeat wait that has just checked its
        // predicate from missing the clock-jump wake-up.
        heartbeat_answer_.notify_all();
      })) {
  system_critical_.SetSystemRequired(true);
}

TUserConnection::~TUserConnection() {
  main_thread_.AssertOwner("TUserConnection::~TUserConnection");
  // Listeners are swapped out under the lock and called after it is released, so a notice that
  // calls back into `RemoveFreeNotification` does not block on `hooks_mutex_`.
  std::vector<std::pair<const void*, std::function<void()>>> listeners;
  {
    std::lock_guard lock(hooks_mutex_);
    listeners.swap(free_notifications_);
    receiver_hook_ = nullptr;
  }
  for (auto& [listener, notice] : listeners) notice();
  login_timer_enabled_ = false;
  connected_ = false;
  // The threads go first: the heartbeat thread raises events of its own.
  DiscardChannel();
  // Handlers are cleared only after `DiscardChannel` has joined every thread, so no thread can
  // raise an event while they are being reset.
  OnConnectSuccess = OnConnectFail = OnLoginSuccess = OnLoginFail = nullptr;
  OnLogoutSuccess = OnLogoutFail = OnDisconnect = OnUserSupplant = nullptr;
  OnHeartbeatSent = OnHeartbeatOk = OnLoadQueryStart = OnLoadQueryEnd = nullptr;
  OnAddrQuery = OnNABArrived = nullptr;
  alive_.reset();  // posted dispatches, cleanups and timers find nothing to do
  system_critical_.SetSystemRequired(false);
}

// Whole seconds (rounded) since a reading of the clock.
long long TUserConnection::SecondsSince(Clock::rep since) const {
  const auto then = Clock::time_point(Clock::duration(since));
  // Rounds half away from zero: 1.4 s gives 1, 1.5 s gives 2.
  return std::llround(std::chrono::duration<double>(clock_->Now() - then).count());
}

TUserConnection::Clock::rep TUserConnection::NowRep() const {
  return clock_->Now().time_since_epoch().count();
}

TUserConnection::Clock::rep TUserConnection::DayAgoRep() const {
  // Setting a time a day in the past makes the next heartbeat tick find a heartbeat due at once,
  // since 86400 s exceeds any interval.
  return (clock_->Now() - 24h).time_since_epoch().count();
}

// ---- Properties ----

std::string TUserConnection::Prop(const std::string& field) const {
  std::lock_guard lock(props_mutex_);
  // The copy is made while `props_mutex_` is held, so a reader never sees a string a setter is
  // still writing.
  return field;
}

std::string TUserConnection::TransferKey() const {
  return Prop(transfer_key_);
}
std::string TUserConnection::RootNodeId() const {
  return Prop(root_node_id_);
}
std::string TUserConnection::RootNodeAddress() const {
  return Prop(root_node_address_);
}
std::string TUserConnection::StandbyRootNodeAddress() const {
  return Prop(standby_root_node_address_);
}
std::string TUserConnection::UserNodeId() const {
  return Prop(user_node_id_);
}
std::string TUserConnection::UserNodeAddress() const {
  return Prop(user_node_address_);
}
std::string TUserConnection::UserId() const {
  return Prop(user_id_);
}
std::string TUserConnection::UserPassword() const {
  return Prop(user_password_);
}

TUserConnection::TTaskSender TUserConnection::TaskSender() const {
  std::lock_guard lock(props_mutex_);
  // All fields are read under one lock, so the key, the user and the session in the snapshot
  // belong together.
  return {.TransferKey = transfer_key_,
          .UserId = user_id_,
          .UserNodeId = user_node_id_,
          .UserPassword = user_password_,
          .LoggedIn = logged_in_,
          .SessionId = session_id_,
          .PublicSessionId = public_session_id_};
}

bool TUserConnection::UserNodeIsRoot() const {
  std::lock_guard lock(props_mutex_);
  return SameText(TrimText(user_node_id_), TrimText(root_node_id_));
}

void TUserConnection::SetTransferKey(const std::string& value) {
  main_thread_.AssertOwner("TUserConnection::SetTransferKey");
  std::lock_guard lock(props_mutex_);
  if (value == transfer_key_) return;
  // An unchanged value returns before validation; a blank or all-space key is rejected and the old
  // key kept.
  if (TrimText(value).empty()) return ShowInvalidValue("Invalid transfer key! ");
  transfer_key_ = value;
}

void TUserConnection::SetRootNodeId(const std::string& value) {
  main_thread_.AssertOwner("TUserConnection::SetRootNodeId");
  std::lock_guard lock(props_mutex_);
  // Trimmed values are compared, so setting "a " over "a" is a no-op and the stored spelling
  // stays.
  if (SameText(TrimText(value), TrimText(root_node_id_))) return;
  if (HasSpace(value) || value.find('#') != std::string::npos) {
    return ShowInvalidValue("Invalid root node id (do not includes space or #, please)! ");
  }
  root_node_id_ = value;
}

void TUserConnection::SetRootNodeAddress(const std::string& value) {
  main_thread_.AssertOwner("TUserConnection::SetRootNodeAddress");
  std::lock_guard lock(props_mutex_);
  if (SameText(TrimText(value), TrimText(root_node_address_))) return;
  if (HasSpace(value) || TrimText(value) == "0.0.0.0") {
    return ShowInvalidValue(
        "Invalid root node address (Please input a valid IP address or domain)! ");
  }
  root_node_address_ = value;
  // While the user node is the root, both addresses are kept equal, and any address learnt by
  // addressing is dropped because this one was set directly.
  if (SameText(TrimText(user_node_id_), TrimText(root_node_id_))) {
    user_node_address_ = value;
    addressed_from_.reset();
  }
}

void TUserConnection::SetStandbyRootNodeAddress(const std::string& value) {
  main_thread_.AssertOwner("TUserConnection::SetStandbyRootNodeAddress");
  std::lock_guard lock(props_mutex_);
  if (SameText(TrimText(value), TrimText(standby_root_node_address_))) return;
  if (HasSpace(value) || TrimText(value) == "0.0.0.0") {
    return ShowInvalidValue(
        "Invalid root node address (Please input a valid IP address or domain)! ");
  }
  standby_root_node_address_ = value;
}

void TUserConnection::SetUserNodeId(const std::string& value) {
  main_thread_.AssertOwner("TUserConnection::SetUserNodeId");
  std::lock_guard lock(props_mutex_);
  if (SameText(TrimText(value), TrimText(user_node_id_))) return;
  if (HasSpace(value)) {
    return ShowInvalidValue("Invalid node id (do not includes space, please)! ");
  }
  user_node_id_ = value;
  // A new node id drops the address learnt by addressing. It takes the root's address when it is
  // the root, and otherwise clears an address that was only a copy of the root's.
  addressed_from_.reset();
  if (SameText(TrimText(value), TrimText(root_node_id_))) {
    user_node_address_ = root_node_address_;
  } else if (SameText(TrimText(user_node_address_), TrimText(root_node_address_))) {
    user_node_address_.clear();
  }
}

void TUserConnection::SetUserNodeAddress(const std::string& value) {
  main_thread_.AssertOwner("TUserConnection::SetUserNodeAddress");
  std::lock_guard lock(props_mutex_);
  if (SameText(TrimText(value), TrimText(user_node_address_))) return;
  if (HasSpace(value)) {
    return ShowInvalidValue(
        "Invalid node address (Please input a valid IP, domain, or '0.0.0.0')! ");
  }
  user_node_address_ = value;
  addressed_from_.reset();
  // Mirrors `SetRootNodeAddress`: the root address follows while the user node is the root.
  if (SameText(TrimText(user_node_id_), TrimText(root_node_id_))) root_node_address_ = value;
}

void TUserConnection::SetUserId(const std::string& value) {
  main_thread_.AssertOwner("TUserConnection::SetUserId");
  std::lock_guard lock(props_mutex_);
  // Replaced only when `SameText` calls them different, so a spelling it treats as equal keeps the
  // old value.
  if (!SameText(value, user_id_)) user_id_ = value;
}

void TUserConnection::SetUserPassword(const std::string& value) {
  main_thread_.AssertOwner("TUserConnection::SetUserPassword");
  std::lock_guard lock(props_mutex_);
  // Stored as given, with no check and no comparison.
  user_password_ = value;
}

namespace {

void SetPort(std::atomic<int>& port, int value) {
  // An unchanged value returns first; a port outside 1–65535 (0 or 70000, say) is reported and the
  // old port kept.
  if (value == port) return;
  if (!ValidPort(value)) return ShowInvalidValue("Invalid server port! (1-65535 allowed)");
  port = value;
}

}  // namespace

void TUserConnection::SetRootNodeAddressingPort(int value) {
  main_thread_.AssertOwner("TUserConnection::SetRootNodeAddressingPort");
  SetPort(root_node_addressing_port_, value);
}
void TUserConnection::SetStandbyRootNodeAddressingPort(int value) {
  main_thread_.AssertOwner("TUserConnection::SetStandbyRootNodeAddressingPort");
  SetPort(standby_root_node_addressing_port_, value);
}
void TUserConnection::SetUserNodeMsgPort(int value) {
  main_thread_.AssertOwner("TUserConnection::SetUserNodeMsgPort");
  SetPort(user_node_msg_port_, value);
}
void TUserConnection::SetUserNodeTaskPort(int value) {
  main_thread_.AssertOwner("TUserConnection::SetUserNodeTaskPort");
  SetPort(user_node_task_port_, value);
}

void TUserConnection::SetUserHeartbeatInterval(int value) {
  main_thread_.AssertOwner("TUserConnection::SetUserHeartbeatInterval");
  if (value == user_heartbeat_interval_) return;
  // `HeartbeatTick` sends once `value - 10` seconds have passed, so 15 gives a heartbeat every 5 s
  // or so, and 300 every 290 s.
  if (value < 15 || value > 300) return ShowInvalidValue("Invalid value! (Must be 15-300 seconds)");
  user_heartbeat_interval_ = value;
}

// ---- State getters ----

std::string TUserConnection::ConnectAddress() const {
  std::lock_guard lock(state_mutex_);
  return connect_address_;
}
std::string TUserConnection::CompressMode() const {
  std::lock_guard lock(state_mutex_);
  return compress_mode_;
}
std::string TUserConnection::UserName() const {
  std::lock_guard lock(state_mutex_);
  return user_name_;
}
std::string TUserConnection::UserAttr() const {
  std::lock_guard lock(state_mutex_);
  return user_attr_;
}
std::string TUserConnection::UserDesc() const {
  std::lock_guard lock(state_mutex_);
  return user_desc_;
}
std::thread::id TUserConnection::OwnerThreadId() const {
  std::lock_guard lock(state_mutex_);
  return owner_thread_id_;
}
std::string TUserConnection::LastResponse() const {
  std::lock_guard lock(state_mutex_);
  return last_response_;
}

void TUserConnection::SetOwnerBusy(bool value) {
  {
    std::lock_guard lock(heartbeat_mutex_);
    owner_busy_ = value;
  }
  // Wakes the heartbeat wait, whose predicate also ends when the owner turns busy.
  heartbeat_answer_.notify_all();
}

void TUserConnection::SetLastError(const std::string& code, const std::string& text) {
  std::lock_guard lock(state_mutex_);
  last_error_code_ = code;
  last_error_text_ = text;
}

void TUserConnection::TakeLastError(std::u16string& code, std::u16string& text) {
  std::lock_guard lock(state_mutex_);
  code = AnsiToWide(last_error_code_);
  // One-shot: the pair is cleared after reading, so a second call gets empty strings.
  text = AnsiToWide(last_error_text_);
  last_error_code_.clear();
  last_error_text_.clear();
}

void TUserConnection::Raise(const TUserConnectionEvent& event) {
  if (event) event(*this);
}

void TUserConnection::RaiseGuarded(const TUserConnectionEvent& event) {
  if (!owner_busy_) Raise(event);
}

// ---- Hooks and listeners ----

void TUserConnection::SetReceiverHook(const void* receiver, TReceiverHook hook) {
  std::lock_guard lock(hooks_mutex_);
  receiver_ = receiver;
  receiver_hook_ = std::move(hook);
}

void TUserConnection::RemoveReceiverHook(const void* receiver) {
  std::lock_guard lock(hooks_mutex_);
  // Only the receiver that set the hook may remove it; any other pointer leaves it in place.
  if (receiver_ != receiver) return;
  receiver_ = nullptr;
  receiver_hook_ = nullptr;
}

void TUserConnection::AddFreeNotification(const void* listener, std::function<void()> notice) {
  std::lock_guard lock(hooks_mutex_);
  free_notifications_.emplace_back(listener, std::move(notice));
}

void TUserConnection::RemoveFreeNotification(const void* listener) {
  std::lock_guard lock(hooks_mutex_);
  std::erase_if(free_notifications_, [listener](const auto& n) { return n.first == listener; });
}

void TUserConnection::AddChannelWatch(int wake_fd) {
  std::lock_guard lock(hooks_mutex_);
  channel_watches_.push_back(wake_fd);
}

void TUserConnection::RemoveChannelWatch(int wake_fd) {
  std::lock_guard lock(hooks_mutex_);
  std::erase(channel_watches_, wake_fd);
}

void TUserConnection::SignalChannelWatches() {
  std::lock_guard lock(hooks_mutex_);
  for (int fd : channel_watches_) SignalWakeHandle(fd);
}

// ---- Waiting ----

// Turns the caller's loop until `busy` turns false or `limit` passes; the main thread's handlers
// wake the waiter when they change what it waits for.
bool TUserConnection::WaitWhile(std::chrono::milliseconds limit,
                                const std::function<bool()>& busy) {
  auto loop = MessageLoop::Current();
  {
    std::lock_guard lock(hooks_mutex_);
    // The loop is registered first, so `WakeWaiters` from a handler on another thread can end this
    // wait. Afterwards this loop's entry is removed, along with any entry whose loop is gone.
    // Returns true when `busy` turned false within `limit`.
    waiters_.push_back(loop);
  }
  const bool done = WaitUntil(*clock_, loop, clock_->Now() + limit, [&] { return !busy(); });
  std::lock_guard lock(hooks_mutex_);
  std::erase_if(waiters_, [&](const std::weak_ptr<MessageLoop>& w) {
    auto held = w.lock();
    return !held || held == loop;
  });
  return done;
}

void TUserConnection::WakeWaiters() {
  std::lock_guard lock(hooks_mutex_);
  for (auto& waiter : waiters_) {
    if (auto loop = waiter.lock()) loop->Wake();
  }
}

void TUserConnection::PostToMain(std::function<void()> task) {
  std::weak_ptr<int> alive = alive_;
  main_loop_->Post([alive, task = std::move(task)] {
    // The task is skipped when the connection was destroyed before the main loop got to it.
    if (alive.lock()) task();
  });
}

// ---- Connect ----

bool TUserConnection::Connect() {
  // Already connected: the success event is raised again without touching the channel.
  if (connected_) {
    Raise(OnConnectSuccess);
    return true;
  }
  if (!ConnectSteps()) {
    Raise(OnConnectFail);
    return false;
  }
  {
    std::lock_guard lock(state_mutex_);
    owner_thread_id_ = std::this_thread::get_id();
  }
  SetOwnerBusy(false);
  // Makes the first heartbeat tick send at once.
  last_heartbeat_time_ = DayAgoRep();
  StartHeartbeat();
  Raise(OnConnectSuccess);
  return true;
}

bool TUserConnection::ConnectSteps() {
  // Zeroed so the second wait in `OpenChannel` is ended only by a fresh connection id.
  connection_id_ = 0;
  if (TrimText(RootNodeId()).empty() || TrimText(UserNodeId()).empty() ||
      (IsBlankOrAny(RootNodeAddress()) && IsBlankOrAny(UserNodeAddress()))) {
    SetLastError("01001", "Invalid properties of userconnection component.");
    return false;
  }
  // For the root node, the root's address is the one to connect to.
  if (UserNodeIsRoot()) {
    std::lock_guard lock(props_mutex_);
    user_node_address_ = root_node_address_;
  }
  bool ok = false;
  if (!DecideConnectAddress()) {
    SetLastError("01002", "Addressing user node failed.");
  } else {
    const std::string address = ConnectAddress();
    const int port = UserNodeMsgPort();
    try {
      switch (OpenChannel(address, port)) {
        case TConnectOutcome::Success:
          ok = true;
          break;
        case TConnectOutcome::NoNotice:
          QuietTeardown();
          SetLastError("01006", "No connectionid received.");
          break;
        case TConnectOutcome::NoSocket:
          SetLastError("01003",
                       "Connect to server [" + address + ":" + std::to_string(port) + "] failed.");
          break;
      }
    } catch (const std::exception& e) {
      SetLastError("01004", "[" + ExceptionClassName(e) + "]: " + e.what());
      connecting_ = false;
      QuietTeardown();
    }
  }
  // After a failure, an address learnt by addressing is dropped, so the next attempt asks the root
  // again. A standby is tried only when the user node is the root and a standby address is set;
  // its result is returned instead.
  if (!ok) ForgetAddressedNode();
  if (!ok && UserNodeIsRoot() && !StandbyRootNodeAddress().empty()) return ConnectStandby();
  return ok;
}

bool TUserConnection::DecideConnectAddress() {
  const std::string user_address = UserNodeAddress();
  std::string address;
  // Dotted text is used as is. A host name is resolved and the result replaces the name. A blank
  // or any-address leads to asking the root through `AddressNode`; the old value is kept in
  // `addressed_from_`, and the message port is taken from the answer.
  if (IsIPv4Text(user_address)) {
    address = user_address;
  } else if (!IsBlankOrAny(user_address)) {
    if (!ResolveHostAddress(user_address, address)) return false;
    std::lock_guard lock(props_mutex_);
    user_node_address_ = address;
  } else {
    TNodeLocation location;
    if (!AddressNode(UserNodeId(), location)) return false;
    address = location.Address;
    {
      std::lock_guard lock(props_mutex_);
      addressed_from_ = user_node_address_;
      user_node_address_ = address;
    }
    user_node_msg_port_ = location.MsgPort;
  }
  std::lock_guard lock(state_mutex_);
  connect_address_ = address;
  return true;
}

// A node that stopped is no longer named by the root (a cluster sends its clients elsewhere), so
// the root is asked again rather than the stopped node retried for good.
void TUserConnection::ForgetAddressedNode() {
  std::lock_guard lock(props_mutex_);
  if (!addressed_from_) return;
  // Puts back the blank or any-address that led to addressing, so `DecideConnectAddress` addresses
  // again.
  user_node_address_ = *addressed_from_;
  addressed_from_.reset();
}

TUserConnection::TConnectOutcome TUserConnection::OpenChannel(const std::string& address,
                                                              int port) {
  // What an earlier, unverified channel left behind does not belong to the new one.
  DiscardChannel();
  // Queued requests and answers of an earlier channel are dropped.
  request_ring_.Clear();
  response_ring_.Clear();
  auto socket = std::make_unique<TBClientSocket>();
  TSocketEvents events;
  events.OnConnect = [this](TBCustomSocket&, TBCustomWinSocket& s) { SocketConnect(s); };
  events.OnDisconnect = [this](TBCustomSocket&, TBCustomWinSocket&) { SocketDisconnect(); };
  events.OnError = [this](TBCustomSocket&, TBCustomWinSocket& s, TErrorEvent, int& code) {
    SocketError(s, code);
  };
  socket->SetEvents(std::move(events));
  socket->SetClientType(ctNonBlocking);
  socket->SetHost(address);
  socket->SetPort(port);
  // The socket is stored before activation, so a `Disconnect` on another thread during the wait
  // can find it through `CloseSocket`.
  TBClientSocket* raw = socket.get();
  {
    std::lock_guard lock(channel_mutex_);
    socket_ = std::move(socket);
  }
  // `SocketConnect` and `SocketDisconnect` clear the flag and so end the wait. It is cleared
  // afterwards too, so a 30 s time-out leaves it false.
  connecting_ = true;
  raw->SetActive(true);
  WaitWhile(kConnectWait, [this] { return connecting_.load(); });
  connecting_ = false;
  if (!connected_) {
    DiscardChannel();
    return TConnectOutcome::NoSocket;
  }
  // A channel that goes down meanwhile (Disconnect from another thread) sends no notice.
  WaitWhile(kConnectWait, [this] { return connection_id_ == 0 && connected_; });
  // A nonzero `connection_id_` means the notice arrived within the second 30 s wait.
  return connection_id_ != 0 ? TConnectOutcome::Success : TConnectOutcome::NoNotice;
}

bool TUserConnection::ConnectStandby() {
  const std::string standby = StandbyRootNodeAddress();
  std::string address = standby;
  // Dotted text is used directly; anything else must resolve, or the standby fails with 01005.
  if (!IsIPv4Text(standby) && !ResolveHostAddress(standby, address)) {
    SetLastError("01005", "Addressing target node failed.");
    return false;
  }
  {
    std::lock_guard lock(state_mutex_);
    connect_address_ = address;
  }
  try {
    const TConnectOutcome outcome = OpenChannel(address, UserNodeMsgPort());
    // `connected_` is checked too, because the channel may have gone down after the notice.
    if (outcome == TConnectOutcome::Success && connected_) return true;
    QuietTeardown();
    SetLastError("01007", "Connect to node server failed.");
  } catch (const std::exception&) {
    SetLastError("01008", "Connect to node server failed.");
    connecting_ = false;
    QuietTeardown();
  }
  return false;
}

// A failed Connect leaves the component disconnected: the channel goes without Cleanup's event.
void TUserConnection::QuietTeardown() {
  // Unlike `Cleanup`, this raises no `OnDisconnect` and schedules nothing.
  connected_ = false;
  logged_in_ = false;
  connection_id_ = 0;
  DiscardChannel();
  request_ring_.Clear();
  response_ring_.Clear();
}

// Stops the channel threads and frees the socket with its handlers detached. Never called with a
// socket lock held.
void TUserConnection::DiscardChannel() {
  std::unique_ptr<TBClientSocket> socket;
  std::unique_ptr<TSendRequestThread> sender;
  std::unique_ptr<TReceiveResponseThread> receiver;
  std::unique_ptr<TThreadTimer> heartbeat;
  {
    // Everything is taken out under `channel_mutex_` and stopped after releasing it. The heartbeat
    // thread takes that mutex in `PushRequest`, so joining it while the lock is held would never
    // return.
    std::lock_guard lock(channel_mutex_);
    socket = std::move(socket_);
    sender = std::move(send_thread_);
    receiver = std::move(receive_thread_);
    heartbeat = std::move(heartbeat_timer_);
  }
  if (heartbeat) {
    heartbeat->Terminate();
    // Ends a heartbeat that is waiting for its answer at once, since its wait predicate checks
    // `Terminated`.
    heartbeat_answer_.notify_all();
    heartbeat->Join();
  }
  // Both threads are told to stop before either is joined, so they wind down together.
  if (sender) sender->Terminate();
  if (receiver) receiver->Terminate();
  if (sender) sender->Join();
  if (receiver) receiver->Join();
  if (socket) {
    // Events are cleared before closing, so the close does not call `SocketDisconnect` back.
    socket->ClearEvents();
    socket->Socket().Close();
  }
}

void TUserConnection::StartHeartbeat() {
  // Created suspended, enabled only outside the intra-web mode, then started. A timer already
  // running is swapped out and stopped outside the lock.
  auto timer = std::make_unique<TThreadTimer>(
      std::chrono::milliseconds(kHeartbeatTickMs), true, 1,
      [this](TThreadTimer& t, int) { HeartbeatTick(t); }, clock_);
  timer->SetEnabled(!in_intra_web_);
  timer->Start();
  std::unique_ptr<TThreadTimer> previous;
  {
    std::lock_guard lock(channel_mutex_);
    previous = std::exchange(heartbeat_timer_, std::move(timer));
  }
  if (previous) {
    previous->Terminate();
    heartbeat_answer_.notify_all();
    previous->Join();
  }
}

// ---- Socket handlers (raised under the socket's lock, on the thread that opened or closed it)
// ----

void TUserConnection::SocketConnect(TBCustomWinSocket& socket) {
  connected_ = true;
  connecting_ = false;
  // Block downloads wait for the channel to come back instead of polling it.
  SignalChannelWatches();
  // The first heartbeat tick after connecting finds both the heartbeat and the load query due.
  last_heartbeat_time_ = DayAgoRep();
  last_load_query_time_ = DayAgoRep();
  auto object = socket.shared_from_this();
  auto sender = std::make_unique<TSendRequestThread>(*this, object);
  auto receiver = std::make_unique<TReceiveResponseThread>(*this, object);
  sender->Start();
  receiver->Start();
  std::lock_guard lock(channel_mutex_);
  send_thread_ = std::move(sender);
  receive_thread_ = std::move(receiver);
}

void TUserConnection::SocketDisconnect() {
  // The exchange lets only the first of repeated disconnect notices clear the login and schedule
  // `Cleanup`.
  const bool was_connected = connected_.exchange(false);
  connecting_ = false;
  if (was_connected) logged_in_ = false;
  connection_id_ = 0;
  ChannelDown();
  if (was_connected) ScheduleCleanup();
  WakeWaiters();
}

void TUserConnection::SocketError(TBCustomWinSocket& socket, int& error_code) {
  const bool was_connected = connected_;
  // An error is handled as a loss of the channel; the socket is closed only when it had been
  // connected.
  SocketDisconnect();
  if (was_connected) socket.Close();
  error_code = 0;
}

// What every loss of the socket does first: timers off, the threads and task exchanges told.
void TUserConnection::ChannelDown() {
  // Clearing this ends a `Login` wait, which `WakeWaiters` in `SocketDisconnect` then wakes.
  login_timer_enabled_ = false;
  {
    std::lock_guard lock(channel_mutex_);
    if (heartbeat_timer_) heartbeat_timer_->SetEnabled(false);
    if (send_thread_) send_thread_->Wake();
    if (receive_thread_) receive_thread_->Wake();
  }
  SignalChannelWatches();
}

// ---- Main thread: cleanup and channel failure ----

void TUserConnection::ScheduleCleanup() {
  // At most one cleanup is pending; `Cleanup` clears the flag at its end.
  if (cleanup_scheduled_.exchange(true)) return;
  std::weak_ptr<int> alive = alive_;
  PostToMain([this, alive] {
    // The timer id is held in a shared pointer, so the callback can read the id `StartTimer`
    // returns and stop itself on its first firing.
    auto timer = std::make_shared<MessageLoop::TimerId>();
    *timer = main_loop_->StartTimer(kCleanupDelay, [this, alive, timer] {
      main_loop_->StopTimer(*timer);
      if (alive.lock()) Cleanup();
    });
  });
}

void TUserConnection::Cleanup() {
  std::unique_ptr<TBClientSocket> socket;
  {
    std::lock_guard lock(channel_mutex_);
    // The socket is taken out first and closed here, after the threads are joined, with its events
    // cleared.
    socket = std::move(socket_);
  }
  DiscardChannel();
  connection_id_ = 0;
  session_id_ = 0;
  public_session_id_ = 0;
  request_ring_.Clear();
  response_ring_.Clear();
  {
    std::lock_guard lock(node_cache_mutex_);
    node_cache_.clear();
  }
  if (socket) {
    socket->ClearEvents();
    socket->Socket().Close();
    socket.reset();
  }
  // Cleared before the event, so a `Disconnect` waiting on this flag ends when the loop next
  // wakes.
  cleanup_scheduled_ = false;
  Raise(OnDisconnect);
  WakeWaiters();
}

void TUserConnection::PostChannelFailure() {
  // `Disconnect` turns a loop and waits for `Cleanup` on the main thread, so the heartbeat thread
  // posts it rather than calling it.
  PostToMain([this] { Disconnect(); });
}

void TUserConnection::CloseSocket() {
  std::shared_ptr<TBClientWinSocket> object;
  {
    std::lock_guard lock(channel_mutex_);
    // Only a shared pointer is taken under the lock. The close runs `SocketDisconnect`, whose
    // `ChannelDown` locks `channel_mutex_`.
    if (socket_) object = socket_->SocketPtr();
  }
  if (object) object->Close();
}

bool TUserConnection::Disconnect() {
  connecting_ = false;
  if (!connected_) {
    // A Connect waiting for its socket on another thread gives up now.
    WakeWaiters();
    return true;
  }
  try {
    CloseSocket();
  } catch (const std::exception&) {
  }
  auto loop = MessageLoop::Current();
  // Turns the loop 50 ms so the socket's close is processed, then waits until `Cleanup` clears
  // `cleanup_scheduled_`. That wait ends at once when no cleanup was scheduled, and a last 50 ms
  // follows.
  loop->WaitFor(50ms, [] { return false; });
  WaitWhile(std::chrono::hours(24), [this] { return cleanup_scheduled_.load(); });
  loop->WaitFor(50ms, [] { return false; });
  return true;
}

// ---- Login ----

bool TUserConnection::Login() {
  if (!connected_) {
    SetLastError("02001", "Not connected before user login.");
    Raise(OnLoginFail);
    return false;
  }
  if (logged_in_) {
    Raise(OnLoginSuccess);
    return true;
  }
  std::unique_ptr<TKvParcel> request;
  try {
    request = NewRequest(TRequestId::Login);
    request->PutEncryptedGoods("UserId", UserId());
    request->PutEncryptedGoods("UserPassword", UserPassword());
    request->PutEncryptedGoods("NodeId", UserNodeId());
  } catch (const std::exception&) {
    SetLastError("02002", "Generate login request failed.");
    Raise(OnLoginFail);
    return false;
  }
  // Set before the push, so an answer that comes quickly can clear it and end the wait.
  login_timer_enabled_ = true;
  if (!PushRequest(std::move(request))) {
    login_timer_enabled_ = false;
    SetLastError("02004", "Request queue full.");
    Raise(OnLoginFail);
    // A full queue closes the socket, like a failed login.
    CloseSocket();
    return false;
  }
  // False means the 15 s passed with the flag still set.
  if (!WaitWhile(kLoginWait, [this] { return login_timer_enabled_.load(); })) {
    // The login timer fired before an answer came.
    session_id_ = 0;
    logged_in_ = false;
    login_timer_enabled_ = false;
  }
  if (logged_in_) return true;
  {
    std::lock_guard lock(state_mutex_);
    // The time-out text is only a default: an error recorded while handling the answer is kept.
    if (last_error_code_.empty()) {
      last_error_code_ = "02003";
      last_error_text_ = "Login timeout.";
    }
  }
  Raise(OnLoginFail);
  CloseSocket();
  return false;
}

// ---- Requests ----

std::unique_ptr<TKvParcel> TUserConnection::NewRequest(TRequestId request_id) const {
  auto request = std::make_unique<TKvParcel>();
  // Each request is enciphered with the current transfer key and starts with `SystemFlag` and
  // `RequestId`.
  request->SetCipherKey(TransferKey());
  request->PutEncryptedGoods("SystemFlag", "Message_Request");
  request->PutIntegerGoods("RequestId", ToWire(request_id));
  return request;
}

bool TUserConnection::PushRequest(std::unique_ptr<TKvParcel> parcel) {
  // Fails when the ring is full; otherwise the send thread is woken to take the parcel.
  if (!request_ring_.Push(std::move(parcel))) return false;
  std::lock_guard lock(channel_mutex_);
  if (send_thread_) send_thread_->Wake();
  return true;
}

std::unique_ptr<TKvParcel> TUserConnection::PopRequest() {
  return request_ring_.Pop();
}

bool TUserConnection::PushResponse(std::unique_ptr<TKvParcel> parcel) {
  if (!response_ring_.Push(std::move(parcel))) return false;
  ScheduleDispatch();
  return true;
}

std::unique_ptr<TKvParcel> TUserConnection::PopResponse() {
  return response_ring_.Pop();
}

bool TUserConnection::QueueRequest(std::unique_ptr<TKvParcel> request,
                                   const TUserConnectionEvent& event) {
  if (!PushRequest(std::move(request))) return false;
  // The event is skipped while the owner is busy, and its exceptions are swallowed; the request
  // stays queued either way.
  if (!owner_busy_) {
    try {
      Raise(event);
    } catch (...) {
      // A handler's failure does not stop the heartbeat.
    }
  }
  return true;
}

bool TUserConnection::SendHeartbeat() {
  // Without a login there is no session to name, so an address query goes instead.
  if (!logged_in_) return SendAddressQuery();
  std::unique_ptr<TKvParcel> request;
  try {
    request = NewRequest(TRequestId::Heartbeat);
    request->PutInt64Goods("SessionId", session_id_);
  } catch (const std::exception&) {
    return false;
  }
  return QueueRequest(std::move(request), OnHeartbeatSent);
}

bool TUserConnection::SendAddressQuery() {
  std::unique_ptr<TKvParcel> request;
  try {
    request = NewRequest(TRequestId::AddressQuery);
  } catch (const std::exception&) {
    return false;
  }
  return QueueRequest(std::move(request), OnAddrQuery);
}

bool TUserConnection::SendLoadQuery() {
  std::unique_ptr<TKvParcel> request;
  try {
    request = NewRequest(TRequestId::LoadQuery);
  } catch (const std::exception&) {
    return false;
  }
  return QueueRequest(std::move(request), OnLoadQueryStart);
}

// ---- Heartbeat thread ----

void TUserConnection::HeartbeatTick(TThreadTimer& timer) {
  // The timer stays disabled while the tick works; re-enabling at the end retakes its reference,
  // so the next tick comes 2 s after this one ends. With an interval of 30, a heartbeat goes once
  // 20 s have passed since the last.
  timer.SetEnabled(false);
  if (SecondsSince(last_heartbeat_time_) >= user_heartbeat_interval_ - 10) {
    if (owner_busy_) {
      // A busy owner gets its heartbeat without waiting for the answer.
      SendHeartbeatOrQuery();
      last_heartbeat_time_ = NowRep();
    } else {
      {
        std::lock_guard lock(heartbeat_mutex_);
        heartbeat_answered_ = false;
      }
      SendHeartbeatOrQuery();
      std::unique_lock lock(heartbeat_mutex_);
      // Waits up to 14.5 s for `heartbeat_answered_`, a busy owner or termination; a clock jump or
      // `SetOwnerBusy` wakes it early.
      WaitUntil(*clock_, heartbeat_answer_, lock, clock_->Now() + kHeartbeatAnswerWait,
                [&] { return heartbeat_answered_ || owner_busy_ || timer.Terminated(); });
      if (timer.Terminated()) return;
      if (owner_busy_) {
        heartbeat_answered_ = true;
        last_heartbeat_time_ = NowRep();
      } else if (!heartbeat_answered_) {
        lock.unlock();
        // No answer: the channel is dropped on the main thread, and the timer is left disabled, so
        // no more ticks come.
        PostChannelFailure();
        return;
      }
    }
  }
  // Load queries go only when enabled and their own interval has passed, independent of the
  // heartbeat.
  if (balance_query_enabled_ && SecondsSince(last_load_query_time_) >= balance_query_interval_) {
    SendLoadQuery();
    last_load_query_time_ = NowRep();
  }
  timer.SetEnabled(true);
}

bool TUserConnection::SendHeartbeatOrQuery() {
  return logged_in_ ? SendHeartbeat() : SendAddressQuery();
}

}  // namespace ferrolin
