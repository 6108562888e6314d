#include "middleware/services/FileBlockThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>

#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PackStream.h"
#include "middleware/services/FileTransfer.h"
#include "middleware/session/PacketFraming.h"
#include "middleware/session/SocketPool.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSendPiece = 4096;
// A block shorter or longer than asked would leave zeros in the file or overwrite the next block.
constexpr const char* kWrongBlockSize = "File block size differs from the requested size.";
// While the session is down every attempt ends at once: retries are paced until it is back.
constexpr auto kRetryPace = 50ms;
// Without any answer byte an attempt gives up after this long, whatever its time-out.
constexpr auto kSilentLimit = 8s;

// What ends a wait on the block's socket besides its own readiness: the download's abort (stays
// signalled) and the session's channel going down (signalled once per drop, drained here).
struct TWakes {
  int Abort;
  int ChannelDown;
};

// Whole seconds since `start`, rounded.
std::int64_t RoundedSeconds(Clock::time_point start) {
  return std::llround(std::chrono::duration<double>(Clock::now() - start).count());
}

bool SameNodeId(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool StillConnected(TUserConnection* connection) {
  return connection && connection->Connected();
}

// Waits for `events` on `fd` until `until`, or until a wake-up arrives: the socket's revents, 0
// when the caller should look at its flags and clock again, -1 on a poll error.
int WaitFor(int fd, short events, const TWakes& wakes, Clock::time_point until) {
  pollfd p[] = {{fd, events, 0}, {wakes.Abort, POLLIN, 0}, {wakes.ChannelDown, POLLIN, 0}};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  const int rc = poll(p, 3, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (p[2].revents != 0) {
    std::uint64_t drops;
    [[maybe_unused]] const auto n = read(wakes.ChannelDown, &drops, sizeof drops);
  }
  return p[0].revents;
}

// When an attempt started at `start` with `timeoutSeconds` has run out (RoundedSeconds reaching
// the time-out).
Clock::time_point AttemptEnd(Clock::time_point start, std::int32_t timeoutSeconds) {
  return start + std::chrono::seconds(timeoutSeconds) - 500ms;
}

// Sends the packet in pieces; true when all of it went out.
bool SendPacket(int fd, std::string_view packet, TUserConnection* connection, TFileTransfer& owner,
                const TWakes& wakes, std::int32_t timeoutSeconds, std::string& errorText) {
  errorText = "Send request timeout.";
  const auto start = Clock::now();
  std::size_t position = 0;
  while (position < packet.size() && RoundedSeconds(start) < timeoutSeconds &&
         StillConnected(connection) && !owner.Aborted()) {
    // A request nearly always fits the socket's buffer: send first, wait only when it is full.
    const ssize_t sent =
        send(fd, packet.data() + position, std::min(kSendPiece, packet.size() - position),
             MSG_NOSIGNAL | MSG_DONTWAIT);
    const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if ((sent < 0 && errno == EINTR) ||
        (full && WaitFor(fd, POLLOUT, wakes, AttemptEnd(start, timeoutSeconds)) >= 0)) {
      continue;
    }
    if (sent < 0) {
      errorText = "Socket error on send request.";
      return false;
    }
    position += static_cast<std::size_t>(sent);
  }
  return position == packet.size();
}

// Reads one response image; true when it arrived whole.
bool ReceiveImage(int fd, TUserConnection* connection, TFileTransfer& owner, const TWakes& wakes,
                  std::int32_t timeoutSeconds, std::string& errorText, std::string& image) {
  errorText = "Receive task response timeout.";
  const auto start = Clock::now();
  TPacketCutter cutter(kTaskChannelLimits);
  std::size_t received = 0;
  std::string buffer;
  while (RoundedSeconds(start) < timeoutSeconds && StillConnected(connection) && !owner.Aborted()) {
    const auto end = AttemptEnd(start, timeoutSeconds);
    const int ready =
        WaitFor(fd, POLLIN, wakes, received == 0 ? std::min(end, start + kSilentLimit + 1ms) : end);
    int waiting = 0;
    if (ready < 0 || (ready > 0 && ioctl(fd, FIONREAD, &waiting) < 0)) {
      errorText = "Socket error on receive response.";
      return false;
    }
    if (ready > 0 && waiting == 0) {
      // Readable with nothing to read: the node closed the connection.
      errorText = "Socket error on receive response.";
      return false;
    }
    if (waiting == 0) {
      if (received == 0 && Clock::now() - start > kSilentLimit) return false;
      continue;
    }
    buffer.resize(static_cast<std::size_t>(waiting));
    if (recv(fd, buffer.data(), buffer.size(), 0) != waiting) {
      errorText = "Length of received data invalid.";
      return false;
    }
    received += buffer.size();
    cutter.Feed(buffer);
    switch (cutter.Next(image)) {
      case TPacketCutter::TCutResult::Packet:
        return true;
      case TPacketCutter::TCutResult::Invalid:
        errorText = "Response packet length invalid.";
        return false;
      case TPacketCutter::TCutResult::NeedMore:
        break;
    }
  }
  return false;
}

// The task request header, built from the worker's copies of the session data.
void PutBlockTaskHeader(TKvParcel& parcel, const TBlockSession& s) {
  parcel.PutEncryptedGoods("SystemFlag", "Task_Request");
  if (s.LoggedIn) {
    parcel.PutEncryptedGoods("RequestUserId", s.UserId + "@" + s.UserNodeId);
    parcel.PutInt64Goods(
        "SessionId", SameNodeId(s.TargetNodeId, s.UserNodeId) ? s.SessionId : s.PublicSessionId);
  } else {
    parcel.PutEncryptedGoods("RequestUserId", s.UserId + "@Abs_Root_Node");
    parcel.PutEncryptedGoods("_Admin_Id", s.UserId);
    parcel.PutEncryptedGoods("_Admin_Password", s.UserPassword);
  }
}

}  // namespace

bool CommitFileBlockTask(TUserConnection* connection, TFileTransfer& owner,
                         const std::string& address, int port, std::int32_t timeoutSeconds,
                         TKvParcel& request, std::string& errorText, std::string& response,
                         int& socket, int channelDown) {
  errorText = "Commit file block task failed.";
  const TWakes wakes{owner.AbortHandle(), channelDown};
  while (!owner.Aborted()) {
    if (socket < 0) socket = TSocketPool::Instance().AllocateSocket(address, port, 8);
    if (socket < 0) {
      errorText = "Allocate socket failed.";
      return false;
    }
    const char* packet = request.PreparePacket();
    response.clear();
    if (SendPacket(socket, {packet, request.PacketSize()}, connection, owner, wakes, timeoutSeconds,
                   errorText) &&
        ReceiveImage(socket, connection, owner, wakes, timeoutSeconds, errorText, response)) {
      errorText.clear();
      return true;
    }
    TSocketPool::Instance().DiscardSocket(socket);
    socket = -1;
    if (!StillConnected(connection)) {
      pollfd abort{wakes.Abort, POLLIN, 0};
      poll(&abort, 1, static_cast<int>(kRetryPace.count()));
    }
  }
  return false;
}

TBlockThread::TBlockThread(TFileTransfer& owner, TUserConnection* connection, TBlockSession session)
    : owner_(owner),
      connection_(connection),
      session_(std::move(session)),
      channel_down_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (connection_) connection_->AddChannelWatch(channel_down_);
  thread_ = std::thread([this] { Execute(); });
}

TBlockThread::~TBlockThread() {
  Join();
  if (connection_) connection_->RemoveChannelWatch(channel_down_);
  close(channel_down_);
}

void TBlockThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TBlockThread::Execute() {
  TKvParcel parcel;
  parcel.SetCipherKey(session_.TransferKey);
  TFileTransfer::TBlockJob job;
  while (!owner_.Aborted() && owner_.GetNextBlock(job)) {
    std::string message;
    if (!FetchBlock(parcel, job.Offset, job.Size, message)) {
      owner_.BlockFinished(job.Index, false, message);
      break;
    }
    owner_.BlockFinished(job.Index, true, {});
  }
  if (socket_ >= 0) TSocketPool::Instance().ReleaseSocket(socket_);
  socket_ = -1;
  owner_.BlockThreadEnded();
}

bool TBlockThread::FetchBlock(TKvParcel& parcel, std::int64_t offset, std::int32_t size,
                              std::string& message) {
  parcel.Clear();
  try {
    PutBlockTaskHeader(parcel, session_);
    parcel.PutWideStringGoods("FileName", session_.RemoteFileName);
    parcel.PutIntegerGoods("BlockSize", size);
    parcel.PutInt64Goods("BlockOffset", offset);
    parcel.PutBooleanGoods("IsCompressed", owner_.CompressBlock());
    parcel.PutIntegerGoods("TaskId", 35);
  } catch (const std::exception&) {
    message = "Generate request parcel error.";
    return false;
  }
  std::string response;
  if (!CommitFileBlockTask(connection_, owner_, session_.NodeAddress, session_.TaskPort,
                           session_.TaskTimeout, parcel, message, response, socket_,
                           channel_down_)) {
    return false;
  }
  if (!parcel.LoadFromBuffer(response) || parcel.GoodsCount() == 0) {
    message = "The response message is invalid.";
    return false;
  }
  if (!parcel.GetBooleanGoods("ProcessResult")) {
    message = "Remote Error is [" + parcel.GetDecryptedGoods("ErrorText") + "]";
    return false;
  }
  if (owner_.CompressBlock()) {
    try {
      TMemoryStream packed, plain;
      parcel.GetStreamGoods("BlockData", packed);
      if (!UnpackStream(session_.CompressMode, packed, plain)) {
        message = "File block decompress failed.";
        return false;
      }
      if (plain.Bytes().size() != static_cast<std::size_t>(size)) {
        message = kWrongBlockSize;
        return false;
      }
      if (!owner_.WriteBlock(offset, plain.Bytes())) {
        message = "File block decompress failed.";
        return false;
      }
    } catch (const std::exception&) {
      message = "File block decompress exception.";
      return false;
    }
    return true;
  }
  try {
    const std::string bytes = parcel.GetBinaryGoods("BlockData");
    if (!bytes.empty() && bytes.size() != static_cast<std::size_t>(size)) {
      message = kWrongBlockSize;
      return false;
    }
    if (bytes.empty() || !owner_.WriteBlock(offset, bytes)) {
      message = "Retry to write block to local file failed.";
      return false;
    }
  } catch (const std::exception&) {
    message = "Error occured while writing to local file.";
    return false;
  }
  return true;
}

}  // namespace ferrolin
