/*
 * Relays each accepted loopback connection to the node's port on a thread of its own and applies
 * the current TFault on the way. AcceptLoop connects to the node for every client and starts
 * Relay. Relay polls the client, the node and its own eventfd, forwards requests, cuts packets in
 * both directions, records request images and answered task ids under the shared mutex, and queues
 * each answer with a due time. SetFault and the destructor wake the relays through their eventfds.
 * Every waiter blocks on requests_changed_, which is notified on each change to requests_,
 * answered_ or a relay's Holding.
 */
#include "tests/integration/FaultProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <utility>

namespace ferrolin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Adds one to the eventfd's counter, which makes it readable to poll; the write's result is
// ignored.
void Signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = write(fd, &one, sizeof one);
}

// Reads the counter back to zero so poll stops reporting it. The eventfd is nonblocking, so a call
// with nothing pending returns at once.
void Drain(int fd) {
  std::uint64_t count;
  [[maybe_unused]] const auto n = read(fd, &count, sizeof count);
}

// Keeps sending until every byte is out and retries on EINTR. MSG_NOSIGNAL turns a closed peer
// into a false return instead of SIGPIPE. An empty string returns true without sending anything.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Cuts the next whole packet off the front of `buffer`: the packet in `packet`, its image in
// `image`. False while it is incomplete (or not a packet at all: then it never completes).
bool CutPacket(std::string& buffer, std::string& packet, std::string& image) {
  const std::size_t cr = buffer.find('\r');
  // The prefix must be 1 to 12 digits. For example, "17\rthis is no parcel" gives cr=2 and
  // length=17, so the packet needs 20 bytes.
  if (cr == std::string::npos || cr == 0 || cr > 12) return false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < cr; ++i) {
    if (buffer[i] < '0' || buffer[i] > '9') return false;
    length = length * 10 + static_cast<std::size_t>(buffer[i] - '0');
  }
  if (buffer.size() < cr + 1 + length) return false;
  packet = buffer.substr(0, cr + 1 + length);
  image = buffer.substr(cr + 1, length);
  buffer.erase(0, packet.size());
  return true;
}

// -1 makes poll wait indefinitely when nothing is scheduled. A deadline already passed clamps to
// 0, and rounding up keeps poll from waking before the deadline.
int MillisecondsUntil(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// A request without "TaskId" never matches.
std::function<bool(TKvParcel&)> IsTask(int taskId) {
  return [taskId](TKvParcel& request) {
    return request.GoodsExists("TaskId") && request.GetIntegerGoods("TaskId") == taskId;
  };
}

}  // namespace

// DropAt stays at max when the connection is never dropped. WaitForHeld reads Holding.
struct TFaultProxy::TRelay {
  int Client = -1;
  int Node = -1;
  int Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Clock::time_point DropAt = Clock::time_point::max();
  bool Holding = false;  // under the proxy's mutex
  std::thread Thread;
};

TFaultProxy::TFaultProxy(int nodePort, std::string key, int port)
    : node_port_(nodePort),
      key_(std::move(key)),
      listener_(64, port),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started last, once the listener and stop_fd_ exist.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TFaultProxy::~TFaultProxy() {
  // The flag is set before the signal, so the woken accept loop sees it and exits.
  stop_ = true;
  Signal(stop_fd_);
  accept_thread_.join();
  // The relays take the lock themselves: join them without it.
  std::vector<std::unique_ptr<TRelay>> relays;
  {
    std::lock_guard lock(mutex_);
    // The accept thread is already joined, so no relay can be added after the swap. Relays lock
    // mutex_ in CurrentFault and SetHolding, so joining them while holding it would deadlock.
    relays.swap(relays_);
  }
  for (auto& relay : relays) {
    Signal(relay->Wake);
    relay->Thread.join();
    // Closed only after the join, since the relay polls this descriptor until it exits.
    close(relay->Wake);
  }
  close(stop_fd_);
}

void TFaultProxy::SetFault(const TFault& fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
  drops_left_ = fault.DropConnections;
  // Wakes each relay so that clearing Freeze or HoldTaskId takes effect without waiting for
  // traffic.
  for (auto& relay : relays_) Signal(relay->Wake);
}

TFault TFaultProxy::CurrentFault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

int TFaultProxy::CountRequests(const std::function<bool(TKvParcel& request)>& match) const {
  std::lock_guard lock(mutex_);
  return CountLocked(match);
}

// The caller holds mutex_. Each image is parsed again on every call, and an image that fails to
// load never counts.
int TFaultProxy::CountLocked(const std::function<bool(TKvParcel& request)>& match) const {
  int count = 0;
  for (const std::string& image : requests_) {
    TKvParcel parcel;
    parcel.SetCipherKey(key_);
    if (parcel.LoadFromBuffer(image) && match(parcel)) ++count;
  }
  return count;
}

int TFaultProxy::CountTasks(int taskId) const {
  return CountRequests(IsTask(taskId));
}

bool TFaultProxy::WaitForTasks(int taskId, int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return requests_changed_.wait_for(lock, limit,
                                    [&] { return CountLocked(IsTask(taskId)) >= count; });
}

bool TFaultProxy::WaitForAnswers(int taskId, int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return requests_changed_.wait_for(
      lock, limit, [&] { return std::count(answered_.begin(), answered_.end(), taskId) >= count; });
}

bool TFaultProxy::WaitForHeld(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return requests_changed_.wait_for(lock, limit, [&] {
    return std::count_if(relays_.begin(), relays_.end(), [](auto& r) { return r->Holding; }) >=
           count;
  });
}

void TFaultProxy::SetHolding(TRelay& relay, bool holding) {
  {
    std::lock_guard lock(mutex_);
    // Notifies only on a real change.
    if (relay.Holding == holding) return;
    relay.Holding = holding;
  }
  requests_changed_.notify_all();
}

void TFaultProxy::AcceptLoop() {
  while (!stop_) {
    pollfd p[] = {{listener_.Fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // stop_fd_ is never drained, so once it is signalled every poll returns at once and the loop
    // ends on stop_.
    if (poll(p, 2, -1) <= 0 || p[1].revents != 0) continue;
    const int client = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int node = ConnectLoopback(node_port_);
    if (node < 0) {
      close(client);
      continue;
    }
    // Counts only connections whose node connect succeeded.
    ++connections_;
    std::lock_guard lock(mutex_);
    auto relay = std::make_unique<TRelay>();
    relay->Client = client;
    relay->Node = node;
    if (drops_left_ > 0) {
      --drops_left_;
      relay->DropAt = Clock::now() + fault_.DropAfter;
    }
    // The unique_ptr keeps the TRelay's address fixed while relays_ grows, so the thread can hold
    // &r. The thread is assigned under the lock the destructor takes.
    TRelay& r = *relay;
    relays_.push_back(std::move(relay));
    r.Thread = std::thread([this, &r] { Relay(r); });
  }
}

// Garbage and refusal counts are consumed from the shared fault_ across all connections, garbage
// first. Mute, slow and hold use the relay's snapshot. A due of max marks an answer as held.
std::string TFaultProxy::Answer(const std::string& packet, int taskId, const TFault& fault,
                                Clock::time_point& due) {
  due = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (fault_.GarbageAnswers > 0) {
      --fault_.GarbageAnswers;
      // The prefix 17 equals the byte count after the CR, so the client cuts a whole packet whose
      // image is no parcel.
      return "17\rthis is no parcel";
    }
    if (fault_.RefusedAnswers > 0) {
      --fault_.RefusedAnswers;
      TKvParcel refusal;
      refusal.SetCipherKey(key_);
      refusal.PutBooleanGoods("ProcessResult", false);
      refusal.PutEncryptedGoods("ErrorCode", "0210709");
      refusal.PutEncryptedGoods("ErrorText", "Access denied.");
      std::string bytes;
      refusal.SaveToPacket(bytes);
      return bytes;
    }
  }
  if (fault.Mute) return {};
  if (taskId != 0 && taskId == fault.SlowTaskId) due += fault.SlowBy;
  if (taskId != 0 && taskId == fault.HoldTaskId) due = Clock::time_point::max();
  return packet;
}

void TFaultProxy::Relay(TRelay& relay) {
  // up and down gather partial packets. stalled keeps client bytes the node has not been sent yet.
  std::string up, down, packet, image, stalled;
  std::deque<int> asked;  // the task ids of the requests not yet answered, in order
  std::vector<std::pair<Clock::time_point, std::string>> held;
  while (!stop_) {
    const TFault fault = CurrentFault();
    // The wake time is the earliest of the drop time and the held answers' due times.
    Clock::time_point next = relay.DropAt;
    for (const auto& h : held) next = std::min(next, h.first);
    // A descriptor of -1 makes poll ignore the node, so during a freeze its answers wait in the
    // socket.
    pollfd p[] = {{relay.Client, POLLIN, 0},
                  {fault.Freeze ? -1 : relay.Node, POLLIN, 0},
                  {relay.Wake, POLLIN, 0}};
    if (poll(p, 3, MillisecondsUntil(next)) < 0 && errno != EINTR) break;
    if (p[2].revents != 0) Drain(relay.Wake);
    const auto now = Clock::now();
    if (now >= relay.DropAt) break;
    // With no task held, answers parked at max become due now, which releases them.
    if (fault.HoldTaskId == 0) {
      for (auto& h : held) {
        if (h.first == Clock::time_point::max()) h.first = now;
      }
    }
    if (!fault.Freeze) {
      // stable_partition keeps the due answers in their arrival order ahead of the rest.
      const auto due = std::stable_partition(held.begin(), held.end(),
                                             [&](const auto& h) { return h.first <= now; });
      // Bytes taken during a freeze go to the node first, once it thaws.
      bool sent = SendAll(relay.Node, std::exchange(stalled, {}));
      for (auto it = held.begin(); it != due; ++it)
        sent = sent && SendAll(relay.Client, it->second);
      held.erase(held.begin(), due);
      if (!sent) break;
    }
    char bytes[65536];
    if (p[0].revents != 0) {
      const ssize_t n = recv(relay.Client, bytes, sizeof bytes, 0);
      if (n <= 0) break;
      up.append(bytes, static_cast<std::size_t>(n));
      // A frozen node's kernel still takes what is sent; it reaches the node once it thaws.
      stalled.append(bytes, static_cast<std::size_t>(n));
      if (!fault.Freeze && !SendAll(relay.Node, std::exchange(stalled, {}))) break;
      while (CutPacket(up, packet, image)) {
        TKvParcel request;
        request.SetCipherKey(key_);
        const bool loaded = request.LoadFromBuffer(image);
        // A request that fails to load or has no "TaskId" still gets an entry (0), so asked keeps
        // one entry per request.
        asked.push_back(loaded && request.GoodsExists("TaskId") ? request.GetIntegerGoods("TaskId")
                                                                : 0);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(image);
        }
        requests_changed_.notify_all();
      }
    }
    if (p[1].revents != 0) {
      const ssize_t n = recv(relay.Node, bytes, sizeof bytes, 0);
      if (n <= 0) break;
      down.append(bytes, static_cast<std::size_t>(n));
      while (CutPacket(down, packet, image)) {
        // Answers are paired with requests first in, first out.
        const int taskId = asked.empty() ? 0 : asked.front();
        if (!asked.empty()) asked.pop_front();
        {
          std::lock_guard lock(mutex_);
          answered_.push_back(taskId);
        }
        requests_changed_.notify_all();
        Clock::time_point due;
        std::string answer = Answer(packet, taskId, fault, due);
        if (!answer.empty()) held.emplace_back(due, std::move(answer));
      }
      // Answers due now go out at the top of the next iteration, without waiting for more traffic.
      Signal(relay.Wake);  // what is due now goes out at the top of the loop
    }
    // Holding stays true while any queued answer has a due of max.
    SetHolding(relay, std::any_of(held.begin(), held.end(), [](const auto& h) {
                 return h.first == Clock::time_point::max();
               }));
  }
  // Cleared on exit, so a closed connection no longer counts toward WaitForHeld.
  SetHolding(relay, false);
  close(relay.Client);
  close(relay.Node);
}

}  // namespace ferrolin::testing
