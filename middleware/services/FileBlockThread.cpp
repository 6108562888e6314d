#include "middleware/services/FileBlockThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>

#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PackStream.h"
#include "middleware/formats/PacketFraming.h"
#include "middleware/services/FileTransfer.h"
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
// While the session is down every attempt ends at once. Without a connection there is no event
// that tells when it is back: retries are paced.
constexpr auto kRetryPace = 50ms;
// Without any answer byte an attempt gives up after this long, whatever its time-out.
constexpr auto kSilentLimit = 8s;
// Room for an answer's goods beside its block, so that the receive buffer is sized once.
constexpr std::size_t kAnswerSlack = 4096;

// What ends a wait on the block's socket besides its own readiness: the download's abort (stays
// signalled) and the session's channel going down or coming back (signalled once per change,
// drained by the waits).
struct TWakes {
  int Abort;
  int ChannelChange;
};

// Whole seconds since `start`, rounded.
std::int64_t RoundedSeconds(Clock::time_point start) {
  return std::llround(std::chrono::duration<double>(Clock::now() - start).count());
}

bool StillConnected(TUserConnection* connection) {
  return connection && connection->Connected();
}

void Drain(int eventFd) {
  std::uint64_t count;
  [[maybe_unused]] const auto n = read(eventFd, &count, sizeof count);
}

int MillisecondsUntil(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// Between attempts while the session is down: returns when its channel is back, the download is
// aborted or `limit` has passed. The limit is there because nothing outside can abort a download,
// and a node gone for good must still end it with "Allocate socket failed." instead of holding it
// forever. Draining before looking at the flag means a change that comes between the look and the
// poll still ends the poll.
void WaitForChannel(TUserConnection* connection, const TWakes& wakes,
                    std::chrono::milliseconds limit) {
  if (!connection) {
    pollfd abort{wakes.Abort, POLLIN, 0};
    poll(&abort, 1, static_cast<int>(kRetryPace.count()));
    return;
  }
  const auto until = Clock::now() + limit;
  for (;;) {
    Drain(wakes.ChannelChange);
    if (connection->Connected()) return;
    pollfd p[] = {{wakes.Abort, POLLIN, 0}, {wakes.ChannelChange, POLLIN, 0}};
    const int rc = poll(p, 2, MillisecondsUntil(until));
    if (rc == 0 || (rc < 0 && errno != EINTR) || p[0].revents != 0) return;
  }
}

// A pause that the download's abort ends early.
void PauseBeforeRetry(const TWakes& wakes, std::chrono::milliseconds pause) {
  pollfd abort{wakes.Abort, POLLIN, 0};
  poll(&abort, 1, static_cast<int>(std::clamp<std::int64_t>(pause.count(), 0, INT_MAX)));
}

// Waits for `events` on `fd` until `until`, or until a wake-up arrives: the socket's revents, 0
// when the caller should look at its flags and clock again, -1 on a poll error.
int WaitFor(int fd, short events, const TWakes& wakes, Clock::time_point until) {
  pollfd p[] = {{fd, events, 0}, {wakes.Abort, POLLIN, 0}, {wakes.ChannelChange, POLLIN, 0}};
  const int rc = poll(p, 3, MillisecondsUntil(until));
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (p[2].revents != 0) Drain(wakes.ChannelChange);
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

// Waits for the answer and reads it into `buffer` with a read per arrival, `image` pointing at the
// image in it; true when the image arrived whole. Bytes past the image are dropped, as the task
// channel does. `buffer` is grown to hold `expected` bytes up front and keeps its memory.
bool ReceiveImage(int fd, TUserConnection* connection, TFileTransfer& owner, const TWakes& wakes,
                  std::int32_t timeoutSeconds, std::string& errorText, std::size_t expected,
                  std::string& buffer, std::string_view& image) {
  errorText = "Receive task response timeout.";
  const auto start = Clock::now();
  if (buffer.size() < expected) buffer.resize(expected);
  std::size_t received = 0;
  std::size_t imageStart = 0;  // past the prefix and its CR, once they are read
  std::size_t packetSize = 0;
  while (RoundedSeconds(start) < timeoutSeconds && StillConnected(connection) && !owner.Aborted()) {
    const auto end = AttemptEnd(start, timeoutSeconds);
    const int ready =
        WaitFor(fd, POLLIN, wakes, received == 0 ? std::min(end, start + kSilentLimit + 1ms) : end);
    if (ready == 0) {
      if (received == 0 && Clock::now() - start > kSilentLimit) return false;
      continue;
    }
    const std::size_t room = (packetSize ? packetSize : buffer.size()) - received;
    const ssize_t n = ready > 0 ? recv(fd, buffer.data() + received, room, MSG_DONTWAIT) : -1;
    if (n < 0 && ready > 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      continue;
    }
    if (n <= 0) {
      // A failed wait or read, or readable with nothing to read: the node closed the connection.
      errorText = "Socket error on receive response.";
      return false;
    }
    received += static_cast<std::size_t>(n);
    if (packetSize == 0) {
      const std::size_t cr = std::string_view(buffer.data(), received).find('\r');
      if (cr == std::string_view::npos && received <= kTaskChannelLimits.PrefixLimit) continue;
      const auto length = cr == std::string_view::npos
                              ? std::nullopt
                              : ParsePacketLength(std::string_view(buffer.data(), cr));
      if (!length || *length > kTaskChannelLimits.MaxLength) {
        errorText = "Response packet length invalid.";
        return false;
      }
      imageStart = cr + 1;
      packetSize = imageStart + static_cast<std::size_t>(*length);
      if (buffer.size() < packetSize) buffer.resize(packetSize);
    }
    if (received >= packetSize) {
      image = std::string_view(buffer.data() + imageStart, packetSize - imageStart);
      return true;
    }
  }
  return false;
}

}  // namespace

bool CommitFileBlockTask(TUserConnection* connection, TFileTransfer& owner,
                         const std::string& address, int port, std::int32_t timeoutSeconds,
                         TKvParcel& request, std::size_t expected, std::string& errorText,
                         std::string& buffer, std::string_view& response, int& socket,
                         int channelChange, const std::function<bool()>& renew) {
  errorText = "Commit file block task failed.";
  const TWakes wakes{owner.AbortHandle(), channelChange};
  std::int32_t retries = 0;
  while (!owner.Aborted()) {
    if (socket < 0) socket = TSocketPool::Instance().AllocateSocket(address, port, 8);
    if (socket < 0) {
      errorText = "Allocate socket failed.";
      return false;
    }
    const char* packet = request.PreparePacket();
    if (SendPacket(socket, {packet, request.PacketSize()}, connection, owner, wakes, timeoutSeconds,
                   errorText) &&
        ReceiveImage(socket, connection, owner, wakes, timeoutSeconds, errorText, expected, buffer,
                     response)) {
      errorText.clear();
      return true;
    }
    TSocketPool::Instance().DiscardSocket(socket);
    socket = -1;
    if (StillConnected(connection)) {
      // The node itself failed the attempt: it may be overloaded, so ask again only a few times
      // and less and less often.
      if (retries == owner.RetryLimit()) return false;
      PauseBeforeRetry(wakes, owner.RetryBackoff() * (1 << std::min(retries, 10)));
      ++retries;
      continue;
    }
    WaitForChannel(connection, wakes, owner.SessionWaitLimit());
    if (connection && renew && !renew()) {
      errorText = "Generate request parcel error.";
      return false;
    }
  }
  return false;
}

TBlockThread::TBlockThread(TFileTransfer& owner, TUserConnection* connection, TBlockSession session)
    : owner_(owner),
      connection_(connection),
      session_(std::move(session)),
      channel_change_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  response_.SetCipherKey(session_.Sender.TransferKey);
  if (connection_) connection_->AddChannelWatch(channel_change_);
  thread_ = std::thread([this] { Execute(); });
}

TBlockThread::~TBlockThread() {
  Join();
  if (connection_) connection_->RemoveChannelWatch(channel_change_);
  close(channel_change_);
}

void TBlockThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TBlockThread::Execute() {
  TFileTransfer::TBlockJob job;
  std::string message;
  while (!owner_.Aborted() && owner_.GetNextBlock(job)) {
    if (!FetchBlock(job.Offset, job.Size, message)) {
      owner_.BlockFinished(job.Index, false, message);
      break;
    }
    owner_.BlockFinished(job.Index, true, {});
  }
  if (socket_ >= 0) TSocketPool::Instance().ReleaseSocket(socket_);
  socket_ = -1;
  owner_.BlockThreadEnded();
}

// The request differs from block to block only in two fixed-size goods, rewritten in place.
bool TBlockThread::PrepareRequest(std::int64_t offset, std::int32_t size) {
  try {
    if (request_.GoodsCount() == 0) {
      request_.SetCipherKey(session_.Sender.TransferKey);
      PutTaskSenderGoods(request_, session_.Sender, session_.TargetNodeId);
      request_.PutWideStringGoods("FileName", session_.RemoteFileName);
      request_.PutIntegerGoods("BlockSize", size);
      request_.PutInt64Goods("BlockOffset", offset);
      request_.PutBooleanGoods("IsCompressed", owner_.CompressBlock());
      request_.PutIntegerGoods("TaskId", ToWire(TTaskId::FileBlock));
      return true;
    }
    request_.PutIntegerGoods("BlockSize", size);
    request_.PutInt64Goods("BlockOffset", offset);
    return true;
  } catch (const std::exception&) {
    request_.Clear();
    return false;
  }
}

void TBlockThread::RenewSession() {
  session_.Sender = connection_->TaskSender();
  request_.Clear();  // built anew by PrepareRequest
}

bool TBlockThread::FetchBlock(std::int64_t offset, std::int32_t size, std::string& message) {
  if (!PrepareRequest(offset, size)) {
    message = "Generate request parcel error.";
    return false;
  }
  std::string_view image;
  if (!CommitFileBlockTask(connection_, owner_, session_.NodeAddress, session_.TaskPort,
                           session_.TaskTimeout, request_, size + kAnswerSlack, message, received_,
                           image, socket_, channel_change_, [&] {
                             RenewSession();
                             return PrepareRequest(offset, size);
                           })) {
    return false;
  }
  if (!response_.LoadFromBuffer(image) || response_.GoodsCount() == 0) {
    message = "The response message is invalid.";
    return false;
  }
  if (!response_.GetBooleanGoods("ProcessResult")) {
    message = "Remote Error is [" + response_.GetDecryptedGoods("ErrorText") + "]";
    return false;
  }
  if (owner_.CompressBlock()) {
    try {
      TMemoryStream packed, plain;
      response_.GetStreamGoods("BlockData", packed);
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
    response_.GetStreamGoods("BlockData", block_);
    const std::string& bytes = block_.Bytes();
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
