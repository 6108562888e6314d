#include "middleware/session/TaskThreadUnit.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PacketFraming.h"
#include "middleware/session/ChannelThread.h"
#include "middleware/session/SocketPool.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin {
namespace {

constexpr int kSendPiece = 4096;
constexpr std::size_t kReceivePiece = 16384;
constexpr int kPoolConnectTimeout = 8;

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A phase may last while fewer than `timeout` whole seconds (rounded) have passed.
std::chrono::steady_clock::time_point PhaseDeadline(int timeout_seconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_seconds * 1000 - 500);
}

// How long a caller runs its exchange itself before handing it to the worker: enough for an
// answer over loopback or a LAN, too short to hold up the caller's loop noticeably. Its reads
// wait in recv, each bounded by the pooled socket's receive time-out.
constexpr auto kInlineExchange = kPooledReceiveTimeout;

// Runs the exchange, the caller's loop turning while the worker has it.
void RunExchange(TTaskExchange& exchange) {
  TTaskCommonThread worker(exchange);
  if (worker.RunFor(kInlineExchange)) return;
  worker.Start();
  MessageLoop::Current()->WaitUntil(MessageLoop::Clock::time_point::max(),
                                    [&] { return worker.Finished(); });
}

class TOwnerBusyScope {
 public:
  explicit TOwnerBusyScope(TUserConnection& connection)
      : connection_(connection), set_(connection.OwnerThreadId() == std::this_thread::get_id()) {
    if (set_) connection_.SetOwnerBusy(true);
  }
  ~TOwnerBusyScope() {
    if (set_) connection_.SetOwnerBusy(false);
  }

 private:
  TUserConnection& connection_;
  bool set_;
};

bool Finish(TTaskExchange& exchange, std::string& response) {
  if (exchange.ErrorCode != TTaskExchange::kSuccess) {
    TSocketPool::Instance().DiscardSocket(exchange.CSocket);
    return false;
  }
  response = std::move(exchange.ResponseData);
  TSocketPool::Instance().ReleaseSocket(exchange.CSocket);
  return true;
}

// One exchange on a pooled connection to `address`:`port`. The connection, when given, is the
// requester: it is marked busy while its owner thread waits.
bool PooledExchange(const std::string& address, int port, std::string packet, std::string& response,
                    int timeout_seconds, TUserConnection* connection) {
  const int handle = TSocketPool::Instance().AllocateSocket(address, port, kPoolConnectTimeout);
  if (handle < 0) return false;
  try {
    TTaskExchange exchange;
    exchange.CSocket = handle;
    exchange.RequestData = std::move(packet);
    exchange.Timeout = timeout_seconds;
    exchange.UserConnPtr = connection;
    {
      std::optional<TOwnerBusyScope> busy;
      if (connection) busy.emplace(*connection);
      RunExchange(exchange);
    }
    return Finish(exchange, response);
  } catch (const std::exception&) {
    response.clear();
    TSocketPool::Instance().ReleaseSocket(handle);
    return false;
  }
}

}  // namespace

void PutTaskRequestHeader(TKvParcel& parcel, const TUserConnection& connection,
                          const std::string& target_node_id, TTaskId task_id) {
  const TUserConnection::TTaskSender sender = connection.TaskSender();
  parcel.SetCipherKey(sender.TransferKey);
  PutTaskSenderGoods(parcel, sender, target_node_id);
  parcel.PutIntegerGoods("TaskId", ToWire(task_id));
}

void PutTaskSenderGoods(TKvParcel& parcel, const TUserConnection::TTaskSender& sender,
                        const std::string& target_node_id) {
  parcel.PutEncryptedGoods("SystemFlag", "Task_Request");
  if (sender.LoggedIn) {
    parcel.PutEncryptedGoods("RequestUserId", sender.UserId + "@" + sender.UserNodeId);
    parcel.PutInt64Goods("SessionId", SameText(target_node_id, sender.UserNodeId)
                                          ? sender.SessionId
                                          : sender.PublicSessionId);
  } else {
    parcel.PutEncryptedGoods("RequestUserId", sender.UserId + "@Abs_Root_Node");
    parcel.PutEncryptedGoods("_Admin_Id", sender.UserId);
    parcel.PutEncryptedGoods("_Admin_Password", sender.UserPassword);
  }
}

bool CommitTask(TUserConnection& connection, const std::string& node_id, TKvParcel& request,
                std::string& response, int timeout_seconds) {
  TNodeLocation location;
  if (!connection.LocateNode(node_id, location)) return false;
  std::string packet;
  try {
    if (!request.SaveToPacket(packet)) return false;
  } catch (const std::exception&) {
    return false;
  }
  return PooledExchange(location.Address, location.TaskPort, std::move(packet), response,
                        timeout_seconds, &connection);
}

bool CommitTaskTo(const std::string& address, int port, const std::string& packet,
                  std::string& response, int timeout_seconds) {
  return PooledExchange(address, port, packet, response, timeout_seconds, nullptr);
}

// ---- TTaskCommonThread ----

TTaskCommonThread::TTaskCommonThread(TTaskExchange& exchange)
    : exchange_(exchange),
      caller_loop_(MessageLoop::Current()),
      phase_deadline_(PhaseDeadline(exchange.Timeout)),
      cutter_(kTaskChannelLimits) {}

TTaskCommonThread::~TTaskCommonThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ < 0) return;
  if (exchange_.UserConnPtr) exchange_.UserConnPtr->RemoveChannelWatch(wake_fd_);
  close(wake_fd_);
}

bool TTaskCommonThread::RunFor(std::chrono::milliseconds limit) {
  const bool ended = Advance(Clock::now() + limit);
  finished_ = ended;
  return ended;
}

// Only the worker needs a wake-up: the caller's own short run looks at the channel between polls.
void TTaskCommonThread::Start() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (exchange_.UserConnPtr) exchange_.UserConnPtr->AddChannelWatch(wake_fd_);
  thread_ = std::thread([this] {
    Advance(Clock::time_point::max());
    finished_ = true;
    caller_loop_->Wake();
  });
}

void TTaskCommonThread::Terminate() {
  terminated_ = true;
  if (wake_fd_ >= 0) SignalWakeHandle(wake_fd_);
}

bool TTaskCommonThread::MayGoOn() const {
  return !terminated_ && (!exchange_.UserConnPtr || exchange_.UserConnPtr->Connected()) &&
         Clock::now() < phase_deadline_;
}

void TTaskCommonThread::End(int error_code) {
  exchange_.ErrorCode = error_code;
  phase_ = TPhase::Done;
}

// Waits in poll() for the socket or a wake-up (termination, a lost channel) and takes one step
// whenever the socket is ready; the caller's own short run has no wake-up and reads directly.
bool TTaskCommonThread::Advance(Clock::time_point until) {
  try {
    while (phase_ != TPhase::Done) {
      if (!MayGoOn()) {
        End(phase_ == TPhase::Send ? TTaskExchange::kNotSent : TTaskExchange::kNoResponse);
        break;
      }
      // A fresh or idle connection takes a request at once: poll only after the buffer was full.
      if (phase_ == TPhase::Send && may_send_) {
        SendPiece();
        continue;
      }
      const auto now = Clock::now();
      if (now >= until) return false;
      // One call per answer instead of poll + recv.
      if (phase_ == TPhase::Receive && wake_fd_ < 0) {
        Receive(0);
        continue;
      }
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(std::min(until, phase_deadline_) - now);
      pollfd fds[2] = {
          {exchange_.CSocket, static_cast<short>(phase_ == TPhase::Send ? POLLOUT : POLLIN), 0},
          {wake_fd_, POLLIN, 0}};
      const int count = poll(fds, wake_fd_ >= 0 ? 2 : 1,
                             static_cast<int>(std::min<long long>(wait.count(), INT32_MAX)));
      if (count <= 0) continue;  // MayGoOn and `until` decide
      if (wake_fd_ >= 0 && fds[1].revents) {
        std::uint64_t value;
        [[maybe_unused]] auto n = read(wake_fd_, &value, sizeof(value));
        continue;
      }
      Step(fds[0].revents);
    }
  } catch (const std::exception&) {
    End(TTaskExchange::kException);
  }
  return true;
}

void TTaskCommonThread::Step(short revents) {
  if (phase_ == TPhase::Send) {
    may_send_ = true;
    return SendPiece();
  }
  if (revents & POLLIN) return Receive(MSG_DONTWAIT);
  End(TTaskExchange::kNoResponse);  // hung up or failed without bytes
}

void TTaskCommonThread::SendPiece() {
  const std::string& packet = exchange_.RequestData;
  const std::size_t piece = std::min<std::size_t>(kSendPiece, packet.size() - sent_);
  const ssize_t sent =
      send(exchange_.CSocket, packet.data() + sent_, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    may_send_ = false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) End(TTaskExchange::kNotSent);
    return;
  }
  sent_ += static_cast<std::size_t>(sent);
  if (sent_ < packet.size()) return;
  phase_ = TPhase::Receive;
  phase_deadline_ = PhaseDeadline(exchange_.Timeout);
}

// One read of whatever has arrived; no FIONREAD first, a read that finds nothing (or times out)
// says as much.
void TTaskCommonThread::Receive(int flags) {
  char bytes[kReceivePiece];
  const ssize_t got = recv(exchange_.CSocket, bytes, sizeof(bytes), flags);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Readable with nothing to read: the node closed the connection, no answer will come.
  if (got <= 0) return End(TTaskExchange::kNoResponse);
  cutter_.Feed(std::string_view(bytes, static_cast<std::size_t>(got)));
  std::string image;
  switch (cutter_.Next(image)) {
    case TPacketCutter::TCutResult::Packet:
      exchange_.ResponseData = std::move(image);
      return End(TTaskExchange::kSuccess);
    case TPacketCutter::TCutResult::Invalid:
      return End(TTaskExchange::kNoResponse);
    case TPacketCutter::TCutResult::NeedMore:
      return;
  }
}

}  // namespace ferrolin
