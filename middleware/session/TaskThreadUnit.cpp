#include "middleware/session/TaskThreadUnit.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "middleware/formats/KvParcel.h"
#include "middleware/session/ChannelThread.h"
#include "middleware/session/PacketFraming.h"
#include "middleware/session/SocketPool.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin {
namespace {

constexpr int kSendPiece = 4096;
constexpr int kPoolConnectTimeout = 8;

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A phase may last while fewer than `timeout` whole seconds (rounded) have passed.
std::chrono::steady_clock::time_point PhaseDeadline(int timeout_seconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_seconds * 1000 - 500);
}

// Runs the worker while the caller's loop turns; the worker wakes the loop when it ends.
void RunExchange(TTaskExchange& exchange) {
  TTaskCommonThread worker(exchange);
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

}  // namespace

void PutTaskRequestHeader(TKvParcel& parcel, const TUserConnection& connection,
                          const std::string& target_node_id, int task_id) {
  parcel.SetCipherKey(connection.TransferKey());
  parcel.PutEncryptedGoods("SystemFlag", "Task_Request");
  const std::string user_id = connection.UserId();
  if (connection.LoggedIn()) {
    parcel.PutEncryptedGoods("RequestUserId", user_id + "@" + connection.UserNodeId());
    parcel.PutInt64Goods("SessionId", SameText(target_node_id, connection.UserNodeId())
                                          ? connection.SessionId()
                                          : connection.PublicSessionId());
  } else {
    parcel.PutEncryptedGoods("RequestUserId", user_id + "@Abs_Root_Node");
    parcel.PutEncryptedGoods("_Admin_Id", user_id);
    parcel.PutEncryptedGoods("_Admin_Password", connection.UserPassword());
  }
  parcel.PutIntegerGoods("TaskId", task_id);
}

bool CommitTask(TUserConnection& connection, const std::string& node_id, TKvParcel& request,
                std::string& response, int timeout_seconds) {
  TNodeLocation location;
  if (!connection.LocateNode(node_id, location)) return false;
  const int handle = TSocketPool::Instance().AllocateSocket(location.Address, location.TaskPort,
                                                            kPoolConnectTimeout);
  if (handle < 0) return false;
  try {
    TTaskExchange exchange;
    exchange.CSocket = handle;
    if (!request.SaveToPacket(exchange.RequestData)) throw std::runtime_error("packet");
    exchange.Timeout = timeout_seconds;
    exchange.UserConnPtr = &connection;
    {
      TOwnerBusyScope busy(connection);
      RunExchange(exchange);
    }
    return Finish(exchange, response);
  } catch (const std::exception&) {
    response.clear();
    TSocketPool::Instance().ReleaseSocket(handle);
    return false;
  }
}

bool CommitTaskTo(const std::string& address, int port, const std::string& packet,
                  std::string& response, int timeout_seconds) {
  const int handle = TSocketPool::Instance().AllocateSocket(address, port, kPoolConnectTimeout);
  if (handle < 0) return false;
  try {
    TTaskExchange exchange;
    exchange.CSocket = handle;
    exchange.RequestData = packet;
    exchange.Timeout = timeout_seconds;
    RunExchange(exchange);
    return Finish(exchange, response);
  } catch (const std::exception&) {
    response.clear();
    TSocketPool::Instance().ReleaseSocket(handle);
    return false;
  }
}

// ---- TTaskCommonThread ----

TTaskCommonThread::TTaskCommonThread(TTaskExchange& exchange)
    : exchange_(exchange),
      caller_loop_(MessageLoop::Current()),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (exchange_.UserConnPtr) exchange_.UserConnPtr->AddChannelWatch(wake_fd_);
  thread_ = std::thread([this] { Execute(); });
}

TTaskCommonThread::~TTaskCommonThread() {
  Terminate();
  thread_.join();
  if (exchange_.UserConnPtr) exchange_.UserConnPtr->RemoveChannelWatch(wake_fd_);
  close(wake_fd_);
}

void TTaskCommonThread::Terminate() {
  terminated_ = true;
  SignalWakeHandle(wake_fd_);
}

void TTaskCommonThread::Execute() {
  try {
    exchange_.ErrorCode = !SendPhase()      ? TTaskExchange::kNotSent
                          : !ReceivePhase() ? TTaskExchange::kNoResponse
                                            : TTaskExchange::kSuccess;
  } catch (const std::exception&) {
    exchange_.ErrorCode = TTaskExchange::kException;
  }
  finished_ = true;
  caller_loop_->Wake();
}

bool TTaskCommonThread::MayGoOn(std::chrono::steady_clock::time_point deadline) const {
  return !terminated_ && (!exchange_.UserConnPtr || exchange_.UserConnPtr->Connected()) &&
         std::chrono::steady_clock::now() < deadline;
}

bool TTaskCommonThread::WaitSocket(short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!MayGoOn(deadline)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{exchange_.CSocket, events, 0}, {wake_fd_, POLLIN, 0}};
    const int count = poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0) + 1));
    if (count > 0 && fds[1].revents) {
      std::uint64_t value;
      [[maybe_unused]] auto n = read(wake_fd_, &value, sizeof(value));
      continue;  // MayGoOn decides
    }
    if (count > 0) return true;
  }
}

bool TTaskCommonThread::SendPhase() {
  const auto deadline = PhaseDeadline(exchange_.Timeout);
  const std::string& packet = exchange_.RequestData;
  std::size_t position = 0;
  while (position < packet.size() && WaitSocket(POLLOUT, deadline)) {
    const std::size_t piece = std::min<std::size_t>(kSendPiece, packet.size() - position);
    const ssize_t sent =
        send(exchange_.CSocket, packet.data() + position, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    position += static_cast<std::size_t>(sent);
  }
  return position == packet.size();
}

bool TTaskCommonThread::ReceivePhase() {
  const auto deadline = PhaseDeadline(exchange_.Timeout);
  TPacketCutter cutter(kTaskChannelLimits);
  std::string image;
  while (WaitSocket(POLLIN, deadline)) {
    int waiting = 0;
    if (ioctl(exchange_.CSocket, FIONREAD, &waiting) != 0) return false;
    // Readable with nothing waiting: the node closed the connection, no answer will come.
    if (waiting <= 0) return false;
    std::string bytes(static_cast<std::size_t>(waiting), '\0');
    if (recv(exchange_.CSocket, bytes.data(), bytes.size(), MSG_DONTWAIT) != waiting) return false;
    cutter.Feed(bytes);
    switch (cutter.Next(image)) {
      case TPacketCutter::TCutResult::Packet:
        exchange_.ResponseData = std::move(image);
        return true;
      case TPacketCutter::TCutResult::Invalid:
        return false;
      case TPacketCutter::TCutResult::NeedMore:
        break;
    }
  }
  return false;
}

}  // namespace ferrolin
