#include "middleware/session/UserConnection.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "middleware/formats/KvCommon.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/ThreadTimer.h"
#include "middleware/session/UserRequest.h"
#include "middleware/session/UserResponse.h"
#include "middleware/session/VorskSocket.h"
#include "platform/CodePage.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

// The key of parcels until the application sets its own.
constexpr const char* kBuiltInTransferKey = "Kv7#Lw2@Qn5!Xe8$Rt4%Zp";
constexpr auto kConnectWait = 30s;
constexpr auto kLoginWait = 15s;
constexpr auto kHeartbeatAnswerWait = 14500ms;  // 15 whole seconds, rounded
constexpr auto kCleanupDelay = 50ms;
constexpr int kHeartbeatTickMs = 2000;
constexpr int kDefaultWebPort = 1880;
constexpr int kDefaultWsPort = 1881;
constexpr int kPropertyTaskTimeout = 60;
constexpr int kAddressingTimeout = 45;

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool HasSpace(const std::string& text) {
  return TrimText(text).find(' ') != std::string::npos;
}

bool IsBlankOrAny(const std::string& address) {
  const std::string trimmed = TrimText(address);
  return trimmed.empty() || trimmed == "0.0.0.0";
}

bool ValidPort(int value) {
  return value >= 1 && value <= 65535;
}

// Decimal integer as the lists carry them: optional blanks and sign, digits, nothing after.
bool ToInt(const std::string& text, int& value) {
  const std::string trimmed = TrimText(text);
  if (trimmed.empty()) return false;
  char* end = nullptr;
  const long parsed = std::strtol(trimmed.c_str(), &end, 10);
  if (*end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

bool ToDouble(const std::string& text, double& value) {
  const std::string trimmed = TrimText(text);
  if (trimmed.empty()) return false;
  char* end = nullptr;
  value = std::strtod(trimmed.c_str(), &end);
  return *end == '\0';
}

// Splits `text` into its CR-terminated records; text after the last CR is no record.
std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> records;
  std::size_t start = 0;
  for (std::size_t cr; (cr = text.find('\r', start)) != std::string::npos; start = cr + 1) {
    records.push_back(text.substr(start, cr - start));
  }
  return records;
}

// The first `count` - 1 TAB-separated fields, then everything after as the last one.
std::vector<std::string> Fields(const std::string& record, std::size_t count) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() + 1 < count) {
    const std::size_t tab = record.find('\t', start);
    if (tab == std::string::npos) break;
    fields.push_back(record.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(record.substr(start));
  fields.resize(count);
  return fields;
}

// Error texts are 8-bit in the system's ANSI code page; the pair handed out is wide.
std::u16string AnsiToWide(const std::string& text) {
  return MultiByteToWide(0, text).value_or(std::u16string());
}

std::string ExceptionClassName(const std::exception& e) {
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
        heartbeat_answer_.notify_all();
      })) {
  system_critical_.SetSystemRequired(true);
}

TUserConnection::~TUserConnection() {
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
  return std::llround(std::chrono::duration<double>(clock_->Now() - then).count());
}

TUserConnection::Clock::rep TUserConnection::NowRep() const {
  return clock_->Now().time_since_epoch().count();
}

TUserConnection::Clock::rep TUserConnection::DayAgoRep() const {
  return (clock_->Now() - 24h).time_since_epoch().count();
}

// ---- Properties ----

std::string TUserConnection::Prop(const std::string& field) const {
  std::lock_guard lock(props_mutex_);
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

bool TUserConnection::UserNodeIsRoot() const {
  std::lock_guard lock(props_mutex_);
  return SameText(TrimText(user_node_id_), TrimText(root_node_id_));
}

void TUserConnection::SetTransferKey(const std::string& value) {
  std::lock_guard lock(props_mutex_);
  if (value == transfer_key_) return;
  if (TrimText(value).empty()) return ShowInvalidValue("Invalid transfer key! ");
  transfer_key_ = value;
}

void TUserConnection::SetRootNodeId(const std::string& value) {
  std::lock_guard lock(props_mutex_);
  if (SameText(TrimText(value), TrimText(root_node_id_))) return;
  if (HasSpace(value) || value.find('#') != std::string::npos) {
    return ShowInvalidValue("Invalid root node id (do not includes space or #, please)! ");
  }
  root_node_id_ = value;
}

void TUserConnection::SetRootNodeAddress(const std::string& value) {
  std::lock_guard lock(props_mutex_);
  if (SameText(TrimText(value), TrimText(root_node_address_))) return;
  if (HasSpace(value) || TrimText(value) == "0.0.0.0") {
    return ShowInvalidValue(
        "Invalid root node address (Please input a valid IP address or domain)! ");
  }
  root_node_address_ = value;
  if (SameText(TrimText(user_node_id_), TrimText(root_node_id_))) user_node_address_ = value;
}

void TUserConnection::SetStandbyRootNodeAddress(const std::string& value) {
  std::lock_guard lock(props_mutex_);
  if (SameText(TrimText(value), TrimText(standby_root_node_address_))) return;
  if (HasSpace(value) || TrimText(value) == "0.0.0.0") {
    return ShowInvalidValue(
        "Invalid root node address (Please input a valid IP address or domain)! ");
  }
  standby_root_node_address_ = value;
}

void TUserConnection::SetUserNodeId(const std::string& value) {
  std::lock_guard lock(props_mutex_);
  if (SameText(TrimText(value), TrimText(user_node_id_))) return;
  if (HasSpace(value)) {
    return ShowInvalidValue("Invalid node id (do not includes space, please)! ");
  }
  user_node_id_ = value;
  if (SameText(TrimText(value), TrimText(root_node_id_))) {
    user_node_address_ = root_node_address_;
  } else if (SameText(TrimText(user_node_address_), TrimText(root_node_address_))) {
    user_node_address_.clear();
  }
}

void TUserConnection::SetUserNodeAddress(const std::string& value) {
  std::lock_guard lock(props_mutex_);
  if (SameText(TrimText(value), TrimText(user_node_address_))) return;
  if (HasSpace(value)) {
    return ShowInvalidValue(
        "Invalid node address (Please input a valid IP, domain, or '0.0.0.0')! ");
  }
  user_node_address_ = value;
  if (SameText(TrimText(user_node_id_), TrimText(root_node_id_))) root_node_address_ = value;
}

void TUserConnection::SetUserId(const std::string& value) {
  std::lock_guard lock(props_mutex_);
  if (!SameText(value, user_id_)) user_id_ = value;
}

void TUserConnection::SetUserPassword(const std::string& value) {
  std::lock_guard lock(props_mutex_);
  user_password_ = value;
}

namespace {

void SetPort(std::atomic<int>& port, int value) {
  if (value == port) return;
  if (!ValidPort(value)) return ShowInvalidValue("Invalid server port! (1-65535 allowed)");
  port = value;
}

}  // namespace

void TUserConnection::SetRootNodeAddressingPort(int value) {
  SetPort(root_node_addressing_port_, value);
}
void TUserConnection::SetStandbyRootNodeAddressingPort(int value) {
  SetPort(standby_root_node_addressing_port_, value);
}
void TUserConnection::SetUserNodeMsgPort(int value) {
  SetPort(user_node_msg_port_, value);
}
void TUserConnection::SetUserNodeTaskPort(int value) {
  SetPort(user_node_task_port_, value);
}

void TUserConnection::SetUserHeartbeatInterval(int value) {
  if (value == user_heartbeat_interval_) return;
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
    if (alive.lock()) task();
  });
}

// ---- Connect ----

bool TUserConnection::Connect() {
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
  last_heartbeat_time_ = DayAgoRep();
  StartHeartbeat();
  Raise(OnConnectSuccess);
  return true;
}

bool TUserConnection::ConnectSteps() {
  connection_id_ = 0;
  if (TrimText(RootNodeId()).empty() || TrimText(UserNodeId()).empty() ||
      (IsBlankOrAny(RootNodeAddress()) && IsBlankOrAny(UserNodeAddress()))) {
    SetLastError("01001", "Invalid properties of userconnection component.");
    return false;
  }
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
  if (!ok && UserNodeIsRoot() && !StandbyRootNodeAddress().empty()) return ConnectStandby();
  return ok;
}

bool TUserConnection::DecideConnectAddress() {
  const std::string user_address = UserNodeAddress();
  std::string address;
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
      user_node_address_ = address;
    }
    user_node_msg_port_ = location.MsgPort;
  }
  std::lock_guard lock(state_mutex_);
  connect_address_ = address;
  return true;
}

TUserConnection::TConnectOutcome TUserConnection::OpenChannel(const std::string& address,
                                                              int port) {
  // What an earlier, unverified channel left behind does not belong to the new one.
  DiscardChannel();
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
  TBClientSocket* raw = socket.get();
  {
    std::lock_guard lock(channel_mutex_);
    socket_ = std::move(socket);
  }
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
  return connection_id_ != 0 ? TConnectOutcome::Success : TConnectOutcome::NoNotice;
}

bool TUserConnection::ConnectStandby() {
  const std::string standby = StandbyRootNodeAddress();
  std::string address = standby;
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
    std::lock_guard lock(channel_mutex_);
    socket = std::move(socket_);
    sender = std::move(send_thread_);
    receiver = std::move(receive_thread_);
    heartbeat = std::move(heartbeat_timer_);
  }
  if (heartbeat) {
    heartbeat->Terminate();
    heartbeat_answer_.notify_all();
    heartbeat->Join();
  }
  if (sender) sender->Terminate();
  if (receiver) receiver->Terminate();
  if (sender) sender->Join();
  if (receiver) receiver->Join();
  if (socket) {
    socket->ClearEvents();
    socket->Socket().Close();
  }
}

void TUserConnection::StartHeartbeat() {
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
  SocketDisconnect();
  if (was_connected) socket.Close();
  error_code = 0;
}

// What every loss of the socket does first: timers off, the threads and task exchanges told.
void TUserConnection::ChannelDown() {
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
  if (cleanup_scheduled_.exchange(true)) return;
  std::weak_ptr<int> alive = alive_;
  PostToMain([this, alive] {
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
  cleanup_scheduled_ = false;
  Raise(OnDisconnect);
  WakeWaiters();
}

void TUserConnection::PostChannelFailure() {
  PostToMain([this] { Disconnect(); });
}

void TUserConnection::CloseSocket() {
  std::shared_ptr<TBClientWinSocket> object;
  {
    std::lock_guard lock(channel_mutex_);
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
    request = NewRequest(1);
    request->PutEncryptedGoods("UserId", UserId());
    request->PutEncryptedGoods("UserPassword", UserPassword());
    request->PutEncryptedGoods("NodeId", UserNodeId());
  } catch (const std::exception&) {
    SetLastError("02002", "Generate login request failed.");
    Raise(OnLoginFail);
    return false;
  }
  login_timer_enabled_ = true;
  if (!PushRequest(std::move(request))) {
    login_timer_enabled_ = false;
    SetLastError("02004", "Request queue full.");
    Raise(OnLoginFail);
    CloseSocket();
    return false;
  }
  if (!WaitWhile(kLoginWait, [this] { return login_timer_enabled_.load(); })) {
    // The login timer fired before an answer came.
    session_id_ = 0;
    logged_in_ = false;
    login_timer_enabled_ = false;
  }
  if (logged_in_) return true;
  {
    std::lock_guard lock(state_mutex_);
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

std::unique_ptr<TKvParcel> TUserConnection::NewRequest(int request_id) const {
  auto request = std::make_unique<TKvParcel>();
  request->SetCipherKey(TransferKey());
  request->PutEncryptedGoods("SystemFlag", "Message_Request");
  request->PutIntegerGoods("RequestId", request_id);
  return request;
}

bool TUserConnection::PushRequest(std::unique_ptr<TKvParcel> parcel) {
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
  if (!logged_in_) return SendAddressQuery();
  std::unique_ptr<TKvParcel> request;
  try {
    request = NewRequest(2);
    request->PutInt64Goods("SessionId", session_id_);
  } catch (const std::exception&) {
    return false;
  }
  return QueueRequest(std::move(request), OnHeartbeatSent);
}

bool TUserConnection::SendAddressQuery() {
  std::unique_ptr<TKvParcel> request;
  try {
    request = NewRequest(9999);
  } catch (const std::exception&) {
    return false;
  }
  return QueueRequest(std::move(request), OnAddrQuery);
}

bool TUserConnection::SendLoadQuery() {
  std::unique_ptr<TKvParcel> request;
  try {
    request = NewRequest(8888);
  } catch (const std::exception&) {
    return false;
  }
  return QueueRequest(std::move(request), OnLoadQueryStart);
}

// ---- Heartbeat thread ----

void TUserConnection::HeartbeatTick(TThreadTimer& timer) {
  timer.SetEnabled(false);
  if (SecondsSince(last_heartbeat_time_) >= user_heartbeat_interval_ - 10) {
    if (owner_busy_) {
      SendHeartbeatOrQuery();
      last_heartbeat_time_ = NowRep();
    } else {
      {
        std::lock_guard lock(heartbeat_mutex_);
        heartbeat_answered_ = false;
      }
      SendHeartbeatOrQuery();
      std::unique_lock lock(heartbeat_mutex_);
      WaitUntil(*clock_, heartbeat_answer_, lock, clock_->Now() + kHeartbeatAnswerWait,
                [&] { return heartbeat_answered_ || owner_busy_ || timer.Terminated(); });
      if (timer.Terminated()) return;
      if (owner_busy_) {
        heartbeat_answered_ = true;
        last_heartbeat_time_ = NowRep();
      } else if (!heartbeat_answered_) {
        lock.unlock();
        PostChannelFailure();
        return;
      }
    }
  }
  if (balance_query_enabled_ && SecondsSince(last_load_query_time_) >= balance_query_interval_) {
    SendLoadQuery();
    last_load_query_time_ = NowRep();
  }
  timer.SetEnabled(true);
}

bool TUserConnection::SendHeartbeatOrQuery() {
  return logged_in_ ? SendHeartbeat() : SendAddressQuery();
}

// ---- Main thread: the dispatcher ----

void TUserConnection::ScheduleDispatch() {
  if (dispatch_scheduled_.exchange(true)) return;
  PostToMain([this] { DispatchResponses(); });
}

void TUserConnection::DispatchResponses() {
  // Cleared first: a response pushed while this batch runs schedules the next one.
  dispatch_scheduled_ = false;
  while (auto parcel = PopResponse()) DispatchResponse(*parcel);
  WakeWaiters();
}

void TUserConnection::DispatchResponse(TKvParcel& parcel) {
  const int response_id = parcel.GetIntegerGoods("ResponseId");
  const std::string system_sender = "system@" + UserNodeId();
  switch (response_id) {
    case 1:
      LoginAnswer(parcel);
      break;
    case 2:
      HeartbeatAnswer(parcel);
      break;
    case 3:
      logged_in_ = false;
      break;
    case 4:
    case 5:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 21: {
      const std::string sender =
          parcel.GetDecryptedGoods(response_id == 21 ? "FromPluginId" : "FromUserId");
      if (!parcel.GoodsExists("P2SP_RPC_Request")) ForwardMessage(parcel, sender);
      break;
    }
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
      NodeNotice(response_id, parcel);
      ForwardMessage(parcel, system_sender);
      break;
    case 11:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
      ForwardMessage(parcel, system_sender);
      break;
    case 12:
      logged_in_ = false;
      Raise(OnUserSupplant);
      CloseSocket();
      break;
    case 19:
    case 20:
      if (!parcel.GoodsExists("P2SP_RPC_Request")) ForwardMessage(parcel, system_sender);
      break;
    case 8888:
      BalanceAnswer(parcel);
      break;
    case 9999:
      ConnectionNotice(parcel);
      break;
    default:
      break;
  }
}

void TUserConnection::ForwardMessage(TKvParcel& parcel, const std::string& sender_id) {
  TReceiverHook hook;
  {
    std::lock_guard lock(hooks_mutex_);
    hook = receiver_hook_;
  }
  if (hook) hook(parcel, sender_id);
}

void TUserConnection::ReadPorts(TKvParcel& parcel) {
  root_web_port_ = parcel.GetIntegerGoods("RootWebPort");
  root_ws_port_ = parcel.GetIntegerGoods("RootWsPort");
  this_web_port_ = parcel.GetIntegerGoods("ThisWebPort");
  this_ws_port_ = parcel.GetIntegerGoods("ThisWsPort");
}

void TUserConnection::ConnectionNotice(TKvParcel& parcel) {
  if (!parcel.GetBooleanGoods("ProcessResult")) return;
  if (parcel.GoodsExists("ConnectionId")) connection_id_ = parcel.GetInt64Goods("ConnectionId");
  if (parcel.GoodsExists("PublicSessionId")) {
    public_session_id_ = parcel.GetInt64Goods("PublicSessionId");
  }
  ReadPorts(parcel);
  UpdateNodeList(parcel.GetBinaryGoods("NodeList"), parcel.GetBinaryGoods("PortList"));
  RaiseGuarded(OnNABArrived);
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
  if (parcel.GoodsExists("CompressMode")) {
    std::lock_guard lock(state_mutex_);
    compress_mode_ = parcel.GetStringGoods("CompressMode");
  }
  if (parcel.GoodsExists("BalanceNodeList")) {
    UpdateBalanceList(parcel.GetBinaryGoods("BalanceNodeList"));
  }
  connecting_ = false;
  last_heartbeat_time_ = NowRep();
  {
    std::lock_guard lock(heartbeat_mutex_);
    heartbeat_answered_ = true;
  }
  heartbeat_answer_.notify_all();
}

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
  SetLastError("01001", parcel.GetDecryptedGoods("FailReason"));
  login_timer_enabled_ = false;
  session_id_ = 0;
  CloseSocket();
  MessageLoop::Current()->WaitFor(50ms, [] { return false; });
  Raise(OnLoginFail);
}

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
  RaiseGuarded(OnHeartbeatOk);
}

void TUserConnection::BalanceAnswer(TKvParcel& parcel) {
  if (parcel.GetBooleanGoods("ProcessResult")) {
    UpdateBalanceList(parcel.GetBinaryGoods("BalanceNodeList"));
  }
  RaiseGuarded(OnLoadQueryEnd);
}

void TUserConnection::NodeNotice(int response_id, TKvParcel& parcel) {
  const auto day_ago = std::chrono::system_clock::now() - 24h;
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
    case 6: {
      TNodeAddressRecord record;
      fill(record);
      record.AddressedTime = day_ago;
      cache.push_back(record);
      break;
    }
    case 7: {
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
    case 8: {
      auto it =
          std::find_if(cache.begin(), cache.end(), same_id(parcel.GetDecryptedGoods("NodeId")));
      if (it != cache.end()) cache.erase(it);
      break;
    }
    case 9: {
      const auto limit = std::chrono::system_clock::now() - 180s;
      std::erase_if(cache, [&](const TNodeAddressRecord& r) {
        return (r.NodeAddress.empty() || r.NodeAddress == "0.0.0.0") && r.AddressedTime < limit;
      });
      break;
    }
    case 10: {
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

// ---- Node list and balance list ----

void TUserConnection::UpdateNodeList(const std::string& node_list, const std::string& port_list) {
  if (node_list.find('\r') == std::string::npos) return;
  const auto nodes = Records(node_list);
  const auto ports = Records(port_list);
  const auto day_ago = std::chrono::system_clock::now() - 24h;
  std::lock_guard lock(node_cache_mutex_);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto f = Fields(nodes[i], 6);
    TNodeAddressRecord n;
    n.NodeId = f[0];
    n.NodeName = f[1];
    n.NodeAddress = f[3];
    if (!ToInt(f[2], n.NodeType) || !ToInt(f[4], n.NodeMsgPort) || !ToInt(f[5], n.NodeTaskPort)) {
      return;  // a record that does not convert ends the update
    }
    n.NodeWebPort = kDefaultWebPort;
    n.NodeWsPort = kDefaultWsPort;
    if (i < ports.size()) {
      const auto p = Fields(ports[i], 2);
      if (!ToInt(p[0], n.NodeWebPort) || !ToInt(p[1], n.NodeWsPort)) return;
    }
    auto it =
        std::find_if(node_cache_.begin(), node_cache_.end(),
                     [&](const TNodeAddressRecord& r) { return SameText(r.NodeId, n.NodeId); });
    if (it == node_cache_.end()) {
      n.AddressedTime = day_ago;
      node_cache_.push_back(n);
      continue;
    }
    it->NodeName = n.NodeName;
    it->NodeType = n.NodeType;
    it->NodeMsgPort = n.NodeMsgPort;
    it->NodeTaskPort = n.NodeTaskPort;
    it->NodeWebPort = n.NodeWebPort;
    it->NodeWsPort = n.NodeWsPort;
    if (!SameText(it->NodeAddress, n.NodeAddress)) {
      it->NodeAddress = n.NodeAddress;
      it->AddressedAddress = "0.0.0.0";
      it->AddressedTime = day_ago;
    }
  }
}

void TUserConnection::UpdateBalanceList(const std::string& text) {
  if (text.find('\r') == std::string::npos) return;
  std::lock_guard lock(balance_mutex_);
  balance_list_.clear();
  for (const auto& record : Records(text)) {
    const auto f = Fields(record, 8);
    TLoadNodeRecord r;
    r.NodeId = f[0];
    r.NodeAddress = f[1];
    r.CKLBString = f[7];
    if (!ToInt(f[2], r.NodeMsgPort) || !ToInt(f[3], r.NodeTaskPort) || !ToInt(f[4], r.Reserved1) ||
        !ToInt(f[5], r.Reserved2) || !ToDouble(f[6], r.Load)) {
      return;
    }
    balance_list_.push_back(r);
  }
}

std::vector<TNodeAddressRecord> TUserConnection::NodeCache() const {
  std::lock_guard lock(node_cache_mutex_);
  return node_cache_;
}

std::vector<TLoadNodeRecord> TUserConnection::BalanceList() const {
  std::lock_guard lock(balance_mutex_);
  return balance_list_;
}

// ---- Addressing ----

bool TUserConnection::AddressNode(const std::string& node_id, TNodeLocation& location) {
  try {
    TKvParcel parcel;
    parcel.SetCipherKey(TransferKey());
    parcel.PutEncryptedGoods("SystemFlag", "Addressing_Request");
    parcel.PutIntegerGoods("TaskId", 1);
    parcel.PutEncryptedGoods("NodeId", node_id);
    std::string packet;
    if (!parcel.SaveToPacket(packet)) return false;
    const std::string root = RootNodeAddress();
    std::string target = root;
    if (!IsIPv4Text(root) && !ResolveHostAddress(root, target)) return false;
    std::string answer;
    bool committed =
        CommitTaskTo(target, root_node_addressing_port_, packet, answer, kAddressingTimeout);
    const std::string standby = StandbyRootNodeAddress();
    if (!committed && !standby.empty()) {
      std::string standby_target = standby;
      if (IsIPv4Text(standby) || ResolveHostAddress(standby, standby_target)) {
        committed = CommitTaskTo(standby_target, standby_root_node_addressing_port_, packet, answer,
                                 kAddressingTimeout);
      }
    }
    {
      std::lock_guard lock(state_mutex_);
      last_response_ = answer;
    }
    parcel.Clear();
    if (!parcel.LoadFromBuffer(answer) || parcel.GoodsCount() == 0 ||
        !parcel.GetBooleanGoods("ProcessResult")) {
      return false;
    }
    location.Address =
        SameText(node_id, RootNodeId()) ? RootNodeAddress() : parcel.GetDecryptedGoods("IPAddress");
    location.MsgPort = parcel.GetIntegerGoods("MessagePort");
    location.TaskPort = parcel.GetIntegerGoods("TaskPort");
    location.WebPort =
        parcel.GoodsExists("WebPort") ? parcel.GetIntegerGoods("WebPort") : kDefaultWebPort;
    location.WsPort =
        parcel.GoodsExists("WsPort") ? parcel.GetIntegerGoods("WsPort") : kDefaultWsPort;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TUserConnection::LocateNode(const std::string& node_id, TNodeLocation& location) {
  location = TNodeLocation{};
  if (SameText(node_id, UserNodeId())) {
    if (IsBlankOrAny(UserNodeAddress()) && !connected_) return false;
    location = {ConnectAddress(), user_node_msg_port_, user_node_task_port_, this_web_port_,
                this_ws_port_};
    return true;
  }
  const std::string root_id = RootNodeId();
  if (SameText(node_id, root_id)) {
    const std::string root = RootNodeAddress();
    if (IsBlankOrAny(root)) return false;
    std::string address = root;
    if (!IsIPv4Text(root) && !ResolveHostAddress(root, address)) return false;
    location = {address, user_node_msg_port_, user_node_task_port_, root_web_port_, root_ws_port_};
    return true;
  }
  const std::size_t hash = node_id.find('#');
  if (hash == std::string::npos || hash == 0 || !SameText(node_id.substr(hash + 1), root_id)) {
    return false;
  }
  // The cache stays locked through a whole addressing exchange.
  std::lock_guard lock(node_cache_mutex_);
  auto it = std::find_if(node_cache_.begin(), node_cache_.end(),
                         [&](const TNodeAddressRecord& r) { return SameText(r.NodeId, node_id); });
  if (it != node_cache_.end()) {
    std::string address = it->NodeAddress;
    if (IsIPv4Text(address) ||
        (!IsBlankOrAny(address) && ResolveHostAddress(it->NodeAddress, address))) {
      location = {address, it->NodeMsgPort, it->NodeTaskPort, it->NodeWebPort, it->NodeWsPort};
      return true;
    }
  }
  TNodeLocation answer;
  if (!AddressNode(node_id, answer)) return false;
  if (it == node_cache_.end()) {
    node_cache_.push_back({});
    it = std::prev(node_cache_.end());
    it->NodeId = node_id;
  }
  it->AddressedAddress = answer.Address;
  it->NodeMsgPort = answer.MsgPort;
  it->NodeTaskPort = answer.TaskPort;
  it->NodeWebPort = answer.WebPort;
  it->NodeWsPort = answer.WsPort;
  it->AddressedTime = std::chrono::system_clock::now();
  location = answer;
  return true;
}

// ---- Connection-property tasks ----

bool TUserConnection::ConnectionPropertyTask(int task_id, const std::string* str_prop,
                                             const std::string* role_id) {
  const std::string node_id = UserNodeId();
  if (TrimText(node_id).empty() || !connected_) return false;
  TKvParcel request;
  try {
    PutTaskRequestHeader(request, *this, node_id, task_id);
    request.PutInt64Goods("ConnectionId", connection_id_);
    if (str_prop) request.PutStringGoods("StrProp", *str_prop);
    if (role_id) request.PutStringGoods("RoleId", *role_id);
  } catch (const std::exception&) {
    return false;
  }
  std::string answer;
  const bool committed = CommitTask(*this, node_id, request, answer, kPropertyTaskTimeout);
  {
    std::lock_guard lock(state_mutex_);
    last_response_ = answer;
  }
  if (!committed) return false;
  TKvParcel response;
  response.SetCipherKey(TransferKey());
  if (!response.LoadFromBuffer(answer) || response.GoodsCount() == 0) return false;
  const bool result = response.GetBooleanGoods("ProcessResult");
  if (!result && task_id == 150) {
    SetLastError(response.GetDecryptedGoods("ErrorCode"), response.GetDecryptedGoods("ErrorText"));
  }
  return result;
}

bool TUserConnection::SetConnectionStrProp(const std::string& value) {
  return ConnectionPropertyTask(116, &value, nullptr);
}

bool TUserConnection::SetConnectionRoleId(const std::string& value) {
  return ConnectionPropertyTask(150, nullptr, &value);
}

bool TUserConnection::ClearConnectionStrProp() {
  return ConnectionPropertyTask(123, nullptr, nullptr);
}

bool TUserConnection::ClearConnectionRoleId() {
  return ConnectionPropertyTask(153, nullptr, nullptr);
}

}  // namespace ferrolin
