#include "middleware/session/SocketPool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace ferrolin {
namespace {

// Pooled sockets linger with a zero time-out from their creation on, so closing one resets it.
void CloseAbortively(int handle) {
  close(handle);
}

timeval TimeVal(std::chrono::milliseconds value) {
  return {static_cast<time_t>(value.count() / 1000),
          static_cast<suseconds_t>(value.count() % 1000 * 1000)};
}

// Connections handed back less than this long ago, after a whole exchange, go out unchecked: a
// node closes task connections only after seconds of idleness, and a check right after the last
// answer tells no more than the next exchange will. With the usual 2000 ms reuse delay every
// reused connection is checked.
constexpr auto kCheckedRest = std::chrono::seconds(1);

// An idle pooled connection is fit for reuse only while it is silent: readable means the peer
// closed it or left bytes that would be taken for the next answer.
bool StillUsable(int handle) {
  pollfd fd{handle, POLLIN | POLLRDHUP, 0};
  return poll(&fd, 1, 0) == 0;
}

}  // namespace

TSocketPool::TSocketPool(std::shared_ptr<TClock> clock)
    : clock_(std::move(clock)),
      jump_(clock_->OnJump([this] {
        { std::lock_guard lock(mutex_); }
        reaper_wake_.notify_all();
      })),
      reaper_([this] { ReaperLoop(); }) {}

TSocketPool::~TSocketPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reaper_wake_.notify_all();
  reaper_.join();
  for (auto& entry : entries_) {
    if (entry.IsConnected) CloseAbortively(entry.Handle);
  }
}

TSocketPool& TSocketPool::Instance() {
  static TSocketPool pool;
  return pool;
}

int TSocketPool::AllocateSocket(const std::string& host, int port, int timeout_seconds) {
  std::size_t index;
  int handle = -1;
  bool wake_reaper = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_->Now();
    index = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto& e = entries_[i];
      if (!e.InUse && e.Host == host && e.Port == port && now - e.LastUsed > reuse_delay_) {
        index = i;
        break;
      }
    }
    // The reaper sleeps untimed only while the pool is empty.
    wake_reaper = entries_.empty();
    if (index == entries_.size()) entries_.push_back({false, false, host, port, -1, now});
    auto& entry = entries_[index];
    entry.InUse = true;
    const bool rested = now - entry.LastUsed >= kCheckedRest;
    entry.LastUsed = now;
    if (entry.IsConnected && rested && !StillUsable(entry.Handle)) {
      CloseAbortively(entry.Handle);
      entry.IsConnected = false;
      entry.Handle = -1;
    }
    if (entry.IsConnected) return entry.Handle;
  }
  if (wake_reaper) reaper_wake_.notify_all();
  handle = Connect(host, port, timeout_seconds);
  // Entries are only removed from the end while not in use, so index still names ours.
  std::lock_guard lock(mutex_);
  auto& entry = entries_[index];
  entry.Handle = handle;
  entry.IsConnected = handle >= 0;
  entry.InUse = handle >= 0;
  entry.LastUsed = clock_->Now();
  return handle;
}

// A blocking connect bounded by the send time-out: the time-outs are set anyway, so the connect
// costs no mode switches and no readiness poll.
int TSocketPool::Connect(const std::string& host, int port, int timeout_seconds) const {
  const int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle < 0) return -1;
  const linger no_linger{1, 0};
  setsockopt(handle, SOL_SOCKET, SO_LINGER, &no_linger, sizeof(no_linger));
  const int one = 1;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::chrono::milliseconds connect_timeout;
  {
    std::lock_guard lock(mutex_);
    connect_timeout = connect_timeout_;
  }
  // A zero time-out would mean none at all.
  const timeval connect_limit = TimeVal(std::max(connect_timeout, std::chrono::milliseconds(1)));
  const timeval limit = TimeVal(std::chrono::seconds(timeout_seconds));
  setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &connect_limit, sizeof(connect_limit));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr.s_addr = inet_addr(host.c_str());
  // Refused, unreachable or still unfinished at the limit (EINPROGRESS): no socket.
  if (connect(handle, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
    close(handle);
    return -1;
  }
  if (connect_timeout != std::chrono::seconds(timeout_seconds)) {
    setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  const timeval receive_limit = TimeVal(kPooledReceiveTimeout);
  setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof(receive_limit));
  return handle;
}

void TSocketPool::ReleaseSocket(int handle) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.InUse && entry.Handle == handle) {
      entry.LastUsed = clock_->Now();
      entry.InUse = false;
      return;
    }
  }
}

void TSocketPool::DiscardSocket(int handle) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.InUse && entry.Handle == handle) {
      if (entry.IsConnected) CloseAbortively(entry.Handle);
      entry.Handle = -1;
      entry.LastUsed = clock_->Now();
      entry.InUse = false;
      entry.IsConnected = false;
      return;
    }
  }
}

void TSocketPool::ReapIdleSockets() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->Now();
  for (auto& entry : entries_) {
    if (entry.InUse || !entry.IsConnected) continue;
    const double idle = std::chrono::duration<double>(now - entry.LastUsed).count();
    if (std::llround(idle) >= idle_timeout_.count()) {
      CloseAbortively(entry.Handle);
      entry.Handle = -1;
      entry.IsConnected = false;
    }
  }
  while (!entries_.empty() && !entries_.back().InUse && !entries_.back().IsConnected) {
    entries_.pop_back();
  }
}

// Wakes every reap interval while the pool holds entries, and sleeps untimed while it is empty.
void TSocketPool::ReaperLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      next_reap_ = Clock::time_point::max();
      reaper_wake_.wait(lock);
      continue;
    }
    const auto now = clock_->Now();
    if (next_reap_ == Clock::time_point::max()) next_reap_ = now + reap_interval_;
    if (now < next_reap_) {
      SleepUntil(*clock_, reaper_wake_, lock, next_reap_);
      continue;
    }
    lock.unlock();
    ReapIdleSockets();
    lock.lock();
    next_reap_ = clock_->Now() + reap_interval_;
  }
}

std::chrono::seconds TSocketPool::IdleTimeout() const {
  std::lock_guard lock(mutex_);
  return idle_timeout_;
}

void TSocketPool::SetIdleTimeout(std::chrono::seconds value) {
  std::lock_guard lock(mutex_);
  idle_timeout_ = value;
}

void TSocketPool::SetReapInterval(std::chrono::milliseconds value) {
  {
    std::lock_guard lock(mutex_);
    reap_interval_ = value;
    next_reap_ = Clock::time_point::max();
  }
  reaper_wake_.notify_all();
}

void TSocketPool::SetConnectTimeout(std::chrono::milliseconds value) {
  std::lock_guard lock(mutex_);
  connect_timeout_ = value;
}

void TSocketPool::SetReuseDelay(std::chrono::milliseconds value) {
  std::lock_guard lock(mutex_);
  reuse_delay_ = value;
}

std::vector<TSocketRecord> TSocketPool::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace ferrolin
