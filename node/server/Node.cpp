/*
 * Serves the node's addressing, task and message ports on a single poll loop. It accepts
 * connections and caps them per address, cuts their input into packets, answers message and
 * addressing requests on the loop, and hands task requests to the dispatcher. The dispatcher
 * answers some of them on the loop and queues the rest for worker threads. Every connection lives
 * in conns_ under a key that is never reused; the idle wheel, unfinished_, the input budget and
 * the per-address counts all refer to that key or connection, and Close clears them together. A
 * worker writes its answer straight to the socket unless the connection's TTaskLink says the loop
 * needs it, and posts whatever is left to the loop. Tick resumes paused accepting, drops late
 * packets and expires silent connections. WriteMetrics reports the node's state to the metrics
 * endpoint.
 */
#include "node/server/Node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include "node/core/NodeLog.h"
#include "node/core/NodeProtocol.h"
#include "node/core/TaskHandler.h"
#include "node/metrics/NodeMetrics.h"
#include "node/server/ServiceNotify.h"

namespace ferrolin {

namespace {

// Requests on the message and addressing ports are a few hundred bytes; task requests (SQL text,
// an operator's notice) stay well below a megabyte.
constexpr std::int64_t kMaxMessageImage = 64 * 1024;
constexpr std::int64_t kMaxTaskImage = 1 << 20;
constexpr TPacketLimits kMessagePortLimits{32, kMaxMessageImage, true};
constexpr TPacketLimits kTaskPortLimits{20, kMaxTaskImage, true};
// Bytes a connection may have sent beyond what the node has taken up: the next request while one
// task runs, and a read's worth more.
constexpr std::size_t kReadChunk = 65536;
// Two whole message images plus one read: 2*65536 + 65536 = 196608 bytes.
constexpr std::size_t kMaxPendingMessageInput = 2 * kMaxMessageImage + kReadChunk;
// One whole task image plus one read: 1048576 + 65536 = 1114112 bytes.
constexpr std::size_t kMaxPendingTaskInput = kMaxTaskImage + kReadChunk;
// A message connection may fall this far behind in reading (pushed notices) before the node gives
// up on it; a task connection holds one answer at most.
constexpr std::size_t kMaxPendingMessageOutput = 4u << 20;
constexpr std::size_t kMaxPendingTaskOutput = TTaskDispatcher::kMaxAnswer + kReadChunk;
// How long a request-first connection may stay silent before the kernel hands it to the loop.
constexpr int kDeferAcceptSeconds = 5;
// Input a connection without a session may hold outside the shared budget: a client's request,
// whole or in pieces.
constexpr std::size_t kUnsignedAllowance = 16 * 1024;

// Reads the steady clock, so wall-clock changes never move idle timeouts or packet deadlines.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A session or connection id nobody can guess from another: 63 random bits.
std::int64_t RandomId() {
  // Zero stands for "none" for session and connection ids. A short or failed read counts as zero
  // and is retried.
  std::uint64_t bits = 0;
  while (bits == 0) {
    if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) bits = 0;
    // Clearing the top bit keeps the id positive when it is cast to int64_t.
    bits &= 0x7FFF'FFFF'FFFF'FFFFull;
  }
  return static_cast<std::int64_t>(bits);
}

std::string PeerText(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  // Formats the peer as "a.b.c.d:port".
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Indexed by TPortKind. It has three names only, so it cannot name the metrics port.
const char* KindName(int kind) {
  static const char* const kNames[] = {"addressing", "task", "message"};
  return kNames[kind];
}

}  // namespace

struct TNode::TConn {
  TConn(std::uint64_t key, int fd, TPortKind kind, std::string peer)
      : Key(key),
        Fd(fd),
        Kind(kind),
        Peer(std::move(peer)),
        Cutter(kind == TPortKind::Message ? kMessagePortLimits : kTaskPortLimits) {}

  std::uint64_t Key;
  int Fd;
  TPortKind Kind;
  std::string Peer;
  TPacketCutter Cutter;
  // Set once when a packet starts arriving and not moved by later bytes, so a trickled packet
  // still meets the deadline.
  std::int64_t PacketSince = 0;  // when the unfinished packet in Cutter began; 0: none
  // Packets to write, shared with other connections for a pushed notice; OutPos is the offset in
  // the first, OutBytes what is still to write of all.
  std::deque<std::shared_ptr<const std::string>> Out;
  std::size_t OutPos = 0;
  std::size_t OutBytes = 0;
  bool WantWrite = false;
  // Set when a task request is handed off. Cleared by an immediate answer, by AnswerThroughLoop,
  // or by SettleTask once a worker has written the whole answer.
  bool TaskInFlight = false;
  std::shared_ptr<TTaskLink> Link;  // task port only
  bool PeerDone = false;            // the peer sent all it will; close once its answers are out
  // A refused task request: its answer goes out, then the rest of what the peer sends is dropped
  // until it closes (closing at once could reset the connection before the answer is read).
  bool Discarding = false;
  std::int64_t ConnectionId = 0;
  // The session's secret, which heartbeats must repeat. Nonzero means signed in.
  std::int64_t SessionId = 0;
  std::int64_t PublicSessionId = 0;
  std::string Group;        // the peer's address group, which the per-address cap counts
  bool Proven = false;      // has the port's full idle timeout
  // Kept so the next count, and Close, can take exactly this connection's share back out of
  // unsignedHeld_.
  std::size_t Counted = 0;  // bytes counted in the unsigned input budget
};

TNode::TNode(TNodeSettings settings)
    : settings_(std::move(settings)), dispatcher_(*this, throttle_) {
  // No address may take more than a quarter of the node's descriptors.
  rlimit limit{};
  // Worked example: with a setting of 500 and a descriptor limit of 1024, the cap becomes min(500,
  // 256) = 256. A limit below 4 still allows one connection.
  addressCap_ = settings_.MaxConnectionsPerAddress;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    addressCap_ = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(addressCap_),
                                                    std::max<rlim_t>(limit.rlim_cur / 4, 1)));
  }
}

std::int64_t TNode::NewConnectionId() const {
  for (;;) {
    const std::int64_t id = RandomId();
    // Loops until it draws an id no open message connection holds.
    if (!byConnectionId_.contains(id)) return id;
  }
}

TNode::~TNode() {
  // The cluster link is stopped before the workers.
  if (cluster_) cluster_->Stop();
  {
    std::lock_guard lock(jobsMutex_);
    // Set under jobsMutex_ so that a worker waiting on jobsReady_ sees it. Jobs still queued are
    // left unrun.
    stopping_ = true;
  }
  jobsReady_.notify_all();
  // Workers are joined before any descriptor is closed, so no worker writes to a descriptor closed
  // here.
  for (auto& worker : workers_) worker.join();
  for (auto& [key, conn] : conns_) close(conn->Fd);
  for (int fd : listenFds_) {
    if (fd >= 0) close(fd);
  }
}

// Steps run in order, and the first failure is returned with its category. Ports are bound before
// the metrics endpoint and the cluster, and the workers start last.
TStartError TNode::Open() {
  using enum TStartFailure;
  if (!loop_.Ok())
    return {Other, std::string("cannot create the event loop: ") + std::strerror(errno)};
  if (std::string error = PrepareDataFolder(settings_.DataDir); !error.empty()) {
    return {DataFolder, error};
  }
  if (std::string error = EnsureOperator(settings_); !error.empty()) return {DataFolder, error};
  if (std::string error = dispatcher_.Open(); !error.empty()) return {Other, error};
  const std::pair<TPortKind, int> ports[] = {{TPortKind::Addressing, settings_.AddressingPort},
                                             {TPortKind::Task, settings_.TaskPort},
                                             {TPortKind::Message, settings_.MessagePort}};
  for (const auto& [kind, port] : ports) {
    if (std::string error = Listen(kind, port); !error.empty()) return {Port, error};
  }
  // Peers are told the ports actually bound.
  settings_.AddressingPort = ports_[0];
  settings_.TaskPort = ports_[1];
  settings_.MessagePort = ports_[2];
  if (std::string error = OpenMetrics(); !error.empty()) return {Port, error};
  if (!settings_.Database.empty()) {
    // The cluster link is used only when a database is configured.
    cluster_ = std::make_unique<TClusterLink>(settings_);
    if (std::string error = cluster_->Open(); !error.empty()) return {Other, error};
    cluster_->Start(
        settings_, [this] { return static_cast<int>(connections_.Size()); },
        [this](const TNotice& notice) { loop_.Post([this, notice] { DeliverNotice(notice); }); });
  }
  loop_.SetTick([this] { Tick(); });
  for (int i = 0; i < settings_.TaskWorkers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  return {};
}

std::string TNode::PrepareDataFolder(const std::string& directory) {
  std::error_code error;
  // Does nothing if the folder exists already; fails if the path cannot be made.
  std::filesystem::create_directories(directory, error);
  if (error) return "cannot make the data folder " + directory + ": " + error.message();
  // Writing is what the node will do there; permissions alone do not say it (root, read-only
  // mounts).
  std::string probe = directory + "/.write-test-XXXXXX";
  // mkostemp replaces the XXXXXX with a unique name, so the probe cannot collide with a file
  // already there.
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return "the data folder " + directory + " is not writable: " + std::strerror(errno);
  }
  close(fd);
  // Removes the probe, so a successful check leaves nothing behind.
  unlink(probe.c_str());
  return {};
}

std::string TNode::Listen(TPortKind kind, int port) {
  const int index = static_cast<int>(kind);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, settings_.ListenAddress.c_str(), &addr.sin_addr) != 1) {
    return "not an IPv4 address: " + settings_.ListenAddress;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  // Stored before bind, so the destructor closes the socket even when binding fails.
  listenFds_[index] = fd;
  const int one = 1;
  // Lets a restarted node bind a port that still has connections in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Task and addressing clients send their request at once: the loop hears of such a connection
  // only when the request is there, and reads it without a second wake-up.
  if (kind != TPortKind::Message) {
    const int seconds = kDeferAcceptSeconds;
    // The kernel holds such a connection for up to kDeferAcceptSeconds waiting for data before
    // passing it on.
    setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0) {
    return std::string("cannot listen on ") + settings_.ListenAddress + ":" + std::to_string(port) +
           " (" + KindName(index) + " port): " + std::strerror(errno);
  }
  socklen_t length = sizeof addr;
  // Reads back the port the kernel chose when port 0 was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ports_[index] = ntohs(addr.sin_port);
  loop_.Add(fd, EPOLLIN, [this, fd, kind](std::uint32_t) { Accept(fd, kind); });
  return {};
}

void TNode::Run() {
  NodeLog("serving on " + settings_.ListenAddress + ": addressing " + std::to_string(ports_[0]) +
          ", task " + std::to_string(ports_[1]) + ", message " + std::to_string(ports_[2]));
  // The service manager is told the node is ready only after every port listens.
  NotifyServiceReady();
  loop_.Run();
}

void TNode::Stop() {
  NotifyServiceStopping();
  // Interrupts the dispatcher before the loop is told to quit.
  dispatcher_.Interrupt();
  loop_.Quit();
}

void TNode::Accept(int listenFd, TPortKind kind) {
  for (;;) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other failure, such as EAGAIN once the backlog is empty, only ends this round of
      // accepting.
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: stop accepting until the next tick instead of spinning on the
        // backlog.
        NodeLog(TLogLevel::Warning, std::string("accept paused: ") + std::strerror(errno));
        // All three listeners are removed, not just this one. Tick adds them back, and Ready
        // reports false in the meantime.
        for (int listener : listenFds_) loop_.Remove(listener);
        listenersPaused_ = true;
      }
      return;
    }
    std::string peer = PeerText(addr);
    std::string group = AddressGroup(AddressOfPeer(peer));
    // operator[] creates a zero count for an address group seen for the first time.
    int& held = perAddress_[group];
    if (held >= addressCap_) {
      close(fd);
      // Refusals are logged once per tick as a total, not one line each.
      ++refusedOverCap_;
      NodeMetrics().Refuse(TRefusal::Caps);
      continue;
    }
    ++held;
    const int one = 1;
    // Requests and answers are small packets, so they go out without Nagle's delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keys grow and are never reused, unlike descriptors, so a callback for a connection that has
    // closed finds nothing.
    const std::uint64_t key = nextKey_++;
    auto conn = std::make_unique<TConn>(key, fd, kind, std::move(peer));
    TConn& c = *conn;
    c.Group = std::move(group);
    if (kind == TPortKind::Task) c.Link = std::make_shared<TTaskLink>();
    conns_.emplace(key, std::move(conn));
    loop_.Add(fd, EPOLLIN | EPOLLRDHUP,
              [this, key](std::uint32_t events) { OnEvents(key, events); });
    // Every connection starts with the unsigned idle timeout. Prove later lengthens it.
    wheel_.Add(key, NowSeconds(), settings_.UnsignedIdleTimeoutSeconds);
    if (kind != TPortKind::Message) {
      ReadInput(c);  // may close it
      continue;
    }
    // Only message connections get a connection id and a table record. They are sent a connection
    // notice at once, with public session 0.
    c.ConnectionId = NewConnectionId();
    byConnectionId_[c.ConnectionId] = key;
    connections_.Add(c.ConnectionId, c.Peer);
    NodeLog("connection " + std::to_string(c.ConnectionId) + " from " + c.Peer);
    TKvParcel notice;
    notice.SetCipherKey(settings_.TransferKey);
    FillConnectionNotice(notice, settings_, c.ConnectionId, 0);
    std::string packet;
    notice.SaveToPacket(packet);
    Send(c, std::move(packet));
  }
}

// Close destroys the TConn, so callers look the connection up again by key after any call that may
// close it.
TNode::TConn* TNode::Find(std::uint64_t key) {
  const auto it = conns_.find(key);
  return it == conns_.end() ? nullptr : it->second.get();
}

void TNode::OnEvents(std::uint64_t key, std::uint32_t events) {
  TConn* conn = Find(key);
  if (!conn) return;
  // Runs first, so an answer a worker wrote in full clears TaskInFlight before the input behind it
  // is handled.
  SettleTask(*conn);
  if (events & EPOLLOUT) {
    Flush(*conn);
    // Flush may have closed the connection.
    if (!(conn = Find(key))) return;
  }
  // Error and hang-up events also go through ReadInput, where recv reports the end or the error.
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) ReadInput(*conn);
}

void TNode::ReadInput(TConn& conn) {
  const std::uint64_t key = conn.Key;
  char buffer[kReadChunk];
  const std::size_t maxInput =
      conn.Kind == TPortKind::Task ? kMaxPendingTaskInput : kMaxPendingMessageInput;
  // A bounded read per turn: a peer that keeps sending cannot hold the loop, and what it sent is
  // answered before more is taken (the descriptor stays readable for the next turn).
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = recv(conn.Fd, buffer, sizeof buffer, 0);
    // Bytes count as received even when they are then discarded.
    if (n > 0) NodeMetrics().ReceivedBytes(TMetricsPort(conn.Kind)).Add(std::uint64_t(n));
    if (n > 0 && conn.Discarding) continue;
    if (n > 0) {
      // The budget is checked before feeding, so refused bytes never enter the cutter.
      if (!UnsignedInputFits(conn, static_cast<std::size_t>(n))) return RefuseOverBudget(conn);
      conn.Cutter.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (conn.Cutter.Buffered() > maxInput) {
        Close(key, "dropped: too much input while a task is under way");
        return;
      }
      CountUnsignedInput(conn);
      // A short read means the socket is drained, which saves a recv that would only return
      // EAGAIN.
      if (static_cast<std::size_t>(n) < sizeof buffer) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    // The clients' socket pool ends its idle task connections with a reset: between tasks that is
    // a plain disconnect, not worth a log line each.
    const bool plainEnd = n == 0 || (errno == ECONNRESET && conn.Kind != TPortKind::Message &&
                                     !conn.TaskInFlight && conn.Cutter.Buffered() == 0);
    const std::string reason =
        plainEnd ? "disconnected" : std::string("reset: ") + std::strerror(errno);
    // Whatever complete requests arrived before the close are still answered when possible.
    ProcessInput(conn);
    TConn* c = Find(key);
    if (!c) return;
    // A task client that only shut down its sending side still gets its answer.
    if (n == 0 && c->Kind != TPortKind::Message &&
        ((c->TaskInFlight && KeepTaskForLoop(*c)) || c->OutBytes > 0)) {
      c->PeerDone = true;
      loop_.Modify(c->Fd, c->WantWrite ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
      return;
    }
    Close(key, reason);
    return;
  }
  // Reached after EAGAIN, a short read or the 16th read. Any bytes read count as activity.
  wheel_.Touch(key, NowSeconds());
  ProcessInput(conn);
  // Counts again after ProcessInput, which may have taken whole packets out of the cutter.
  if (TConn* c = Find(key)) CountUnsignedInput(*c);
}

bool TNode::UnsignedInputFits(const TConn& conn, std::size_t more) const {
  if (conn.SessionId != 0) return true;
  // Counts the buffer's capacity, because feeding can grow it past the bytes it holds.
  const std::size_t after = std::max(conn.Cutter.Capacity(), conn.Cutter.Buffered() + more);
  const std::size_t budget = static_cast<std::size_t>(settings_.UnsignedInputBudgetMiB) << 20;
  // Worked example: with a budget of 64 MiB, a connection whose buffer would reach 64 KiB fits
  // only if unsignedHeld_, less this connection's Counted, plus 64 KiB stays within 67108864
  // bytes. Anything up to 16 KiB always fits.
  return after <= kUnsignedAllowance || unsignedHeld_ - conn.Counted + after <= budget;
}

void TNode::CountUnsignedInput(TConn& conn) {
  // Idle means no bytes are buffered and no packet length is pending in the cutter.
  const bool idle = conn.Cutter.Buffered() == 0 && conn.Cutter.PendingLength() < 0;
  // A large packet's buffer is not kept for the next small one, which then fits the allowance.
  if (idle && conn.Cutter.Capacity() > kUnsignedAllowance) {
    conn.Cutter =
        TPacketCutter(conn.Kind == TPortKind::Message ? kMessagePortLimits : kTaskPortLimits);
  }
  // What the buffer holds, not just its bytes: it grows by doubling.
  const std::size_t held = conn.SessionId != 0 || idle ? 0 : conn.Cutter.Capacity();
  unsignedHeld_ = unsignedHeld_ - conn.Counted + held;
  conn.Counted = held;
}

void TNode::RefuseOverBudget(TConn& conn) {
  NodeMetrics().Refuse(TRefusal::Caps);
  // An idle task connection is told to retry, and that answer goes out. Any other connection is
  // closed.
  if (conn.Kind == TPortKind::Task && !conn.TaskInFlight) {
    return RefuseTaskPacket(conn, kBusyCode,
                            "The node is receiving too much from peers without a session; "
                            "send the request again later.");
  }
  Close(conn.Key, "dropped: the input budget of peers without a session is spent");
}

void TNode::Prove(TConn& conn) {
  if (conn.Proven) return;
  conn.Proven = true;
  // SetTimeout counts the new timeout from the last activity. When it is longer than the unsigned
  // one, it takes effect at the key's next slot.
  wheel_.SetTimeout(conn.Key, conn.Kind == TPortKind::Message ? settings_.IdleTimeoutSeconds
                                                              : settings_.TaskIdleTimeoutSeconds);
}

void TNode::ProcessInput(TConn& conn) {
  if (conn.Discarding) return;
  const std::uint64_t key = conn.Key;
  std::string image;
  // Input behind a running task waits for its answer, which then has to come through the loop.
  while (!conn.TaskInFlight || (conn.Cutter.Buffered() > 0 && !KeepTaskForLoop(conn))) {
    const auto result = conn.Cutter.Next(image);
    if (result == TPacketCutter::TCutResult::NeedMore) {
      // An empty buffer means no packet is under way. A partial packet starts the deadline only
      // once.
      if (conn.Cutter.Buffered() == 0) {
        SetPacketSince(conn, 0);
      } else if (conn.PacketSince == 0) {
        SetPacketSince(conn, NowSeconds());
      }
      return;
    }
    if (result == TPacketCutter::TCutResult::Invalid) {
      // A bad task packet gets an answer and the connection is then discarded. A bad message
      // packet closes the connection.
      if (conn.Kind == TPortKind::Task) {
        return RefuseTaskPacket(conn, kBadRequestCode,
                                "The request is not a packet or is larger than " +
                                    std::to_string(kMaxTaskImage) + " bytes.");
      }
      Close(key, "refused: malformed packet framing (or an image beyond the port's limit)");
      return;
    }
    SetPacketSince(conn, 0);
    switch (conn.Kind) {
      case TPortKind::Message:
        HandleMessageRequest(conn, image);
        break;
      case TPortKind::Addressing:
        // Addressing and task connections are proven by their first whole packet. Message
        // connections are proven by signing in, or by being vouched for in Tick.
        Prove(conn);
        HandleAddressing(conn, image);
        break;
      case TPortKind::Task:
        Prove(conn);
        StartTask(conn, std::move(image));
        break;
    }
    // Handlers may close the connection.
    if (!Find(key)) return;
  }
}

void TNode::StartTask(TConn& conn, std::string image) {
  conn.TaskInFlight = true;
  const std::uint64_t key = conn.Key;
  std::string packet;
  const auto taken =
      dispatcher_.AnswerOnLoop(image, conn.Peer, packet, [this, key](std::string later) {
        AnswerThroughLoop(key, std::make_shared<const std::string>(std::move(later)));
      });
  // Later: the dispatcher calls back with the answer. Now: the answer is in `packet`. Any other
  // outcome queues a job for a worker.
  if (taken == TTaskDispatcher::TLoopAnswer::Later) return;
  if (taken == TTaskDispatcher::TLoopAnswer::Now) {
    conn.TaskInFlight = false;
    Send(conn, std::move(packet));
    return;
  }
  {
    std::lock_guard lock(conn.Link->Mutex);
    // If bytes are still queued, the worker must not write ahead of them, so the answer has to go
    // through the loop.
    conn.Link->LoopNeeded = conn.OutBytes > 0;
    conn.Link->Answered = false;
  }
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back({key, std::move(image), conn.Peer, conn.Fd, conn.Link});
  }
  jobsReady_.notify_one();
}

void TNode::AnswerThroughLoop(std::uint64_t key, std::shared_ptr<const std::string> packet) {
  TConn* conn = Find(key);
  if (!conn) return;
  // Clears the task state before sending, so Flush can close a half-closed peer and ProcessInput
  // can take the next packet.
  conn->TaskInFlight = false;
  {
    std::lock_guard lock(conn->Link->Mutex);
    conn->Link->LoopNeeded = false;
  }
  wheel_.Touch(key, NowSeconds());
  Send(*conn, std::move(packet));
  // Takes up input that waited behind the task.
  if ((conn = Find(key))) ProcessInput(*conn);
}

void TNode::SetPacketSince(TConn& conn, std::int64_t since) {
  conn.PacketSince = since;
  if (since != 0) {
    // unfinished_ lets DropLatePackets visit only connections that have a packet under way.
    unfinished_.insert(conn.Key);
  } else {
    unfinished_.erase(conn.Key);
  }
}

void TNode::SettleTask(TConn& conn) {
  if (!conn.TaskInFlight || !conn.Link) return;
  {
    std::lock_guard lock(conn.Link->Mutex);
    // Only a complete direct write by a worker counts. A partial one arrives through
    // AnswerThroughLoop.
    if (!conn.Link->Answered) return;
    conn.Link->Answered = false;
  }
  conn.TaskInFlight = false;
  wheel_.Touch(conn.Key, NowSeconds());
}

bool TNode::KeepTaskForLoop(TConn& conn) {
  {
    // Taken under the same lock the worker holds while writing, so afterwards either the whole
    // answer is written or the worker will leave it to the loop; the two never interleave.
    std::lock_guard lock(conn.Link->Mutex);
    if (!conn.Link->Answered) {
      conn.Link->LoopNeeded = true;
      return true;
    }
  }
  SettleTask(conn);
  return false;
}

void TNode::RefuseTaskPacket(TConn& conn, const char* code, const std::string& text) {
  NodeLog("task " + conn.Peer + ": refused a packet: " + text);
  TKvParcel answer;
  answer.SetCipherKey(settings_.TransferKey);
  SetTaskFailure(answer, code, text);
  std::string packet;
  answer.SaveToPacket(packet);
  conn.Discarding = true;
  // Starts an empty cutter, so CountUnsignedInput releases the connection's budget share.
  conn.Cutter = TPacketCutter(kTaskPortLimits);  // gives its memory back, unlike a reset
  CountUnsignedInput(conn);
  // If the peer never closes, DropLatePackets ends the connection after PacketSeconds... after the
  // packet deadline, since Discarding connections are never cleared from unfinished_.
  SetPacketSince(conn, NowSeconds());  // the packet deadline ends the wait for the peer's close
  Send(conn, std::move(packet));
}

void TNode::HandleMessageRequest(TConn& conn, const std::string& image) {
  TKvParcel request;
  request.SetCipherKey(settings_.TransferKey);
  // A malformed parcel closes the connection without an answer.
  if (!request.LoadFromBuffer(image) || request.GoodsCount() == 0) {
    Close(conn.Key, "refused: malformed parcel on the message port");
    return;
  }
  if (ShortDecryptedGoods(request, "SystemFlag") != "Message_Request") {
    Close(conn.Key, "refused: not a message request (wrong transfer key?)");
    return;
  }
  TKvParcel answer;
  answer.SetCipherKey(settings_.TransferKey);
  const int requestId = request.GetIntegerGoods("RequestId");
  switch (static_cast<TRequestId>(requestId)) {
    case TRequestId::Login: {
      const auto now = TSignInThrottle::TClock::now();
      const std::string userId = ShortDecryptedGoods(request, "UserId");
      // Only the clients' users sign in here; guessing any other id is guarded.
      const bool guarded = !settings_.PasswordOf(userId);
      const bool admitted = throttle_.Admits(userId, conn.Group, guarded, now);
      // Only admitted attempts reach CheckLogin. A throttled attempt is answered with the throttle
      // text.
      const std::string refusal = admitted ? CheckLogin(request, settings_) : kThrottledText;
      NodeMetrics().SignIn(!admitted         ? TSignInResult::Throttled
                           : refusal.empty() ? TSignInResult::Ok
                                             : TSignInResult::Failed);
      if (!refusal.empty()) {
        // Only admitted attempts are recorded as failures.
        if (admitted) throttle_.Failed(userId, conn.Group, guarded, now);
        // The user id is cut to 64 characters in the log.
        NodeLog("connection " + std::to_string(conn.ConnectionId) + ": refused sign-in of '" +
                userId.substr(0, 64) + "': " + refusal);
        FillLoginRefusal(answer, refusal);
        break;
      }
      throttle_.Succeeded(userId, conn.Group, now);
      conn.SessionId = RandomId();
      // Two independent ids: the session secret, which heartbeats must echo, and the public id
      // handed out in notices.
      conn.PublicSessionId = RandomId();
      Prove(conn);
      // With a session, the connection's input leaves the unsigned budget.
      CountUnsignedInput(conn);
      connections_.SignIn(conn.ConnectionId, userId, conn.SessionId, conn.PublicSessionId);
      NodeLog("connection " + std::to_string(conn.ConnectionId) + ": '" + userId + "' signed in");
      FillLoginAnswer(answer, settings_, userId, conn.SessionId, conn.PublicSessionId);
      break;
    }
    case TRequestId::Heartbeat: {
      // A heartbeat is answered either way; ok only when it carries this connection's own session.
      const bool ok = conn.SessionId != 0 && request.GetInt64Goods("SessionId") == conn.SessionId;
      FillHeartbeatAnswer(answer, settings_, ok, conn.PublicSessionId);
      break;
    }
    case TRequestId::LoadQuery:
      // The load is the number of message connections over 1000; for example, 250 connections
      // report 0.25.
      FillBalanceAnswer(answer, settings_, static_cast<double>(byConnectionId_.size()) / 1000.0);
      break;
    case TRequestId::AddressQuery:
      FillConnectionNotice(answer, settings_, conn.ConnectionId, conn.PublicSessionId);
      break;
    default:
      NodeLog("connection " + std::to_string(conn.ConnectionId) + ": ignored request " +
              std::to_string(requestId));
      // Unknown requests get no answer, and the connection stays open.
      return;
  }
  std::string packet;
  answer.SaveToPacket(packet);
  Send(conn, std::move(packet));
}

void TNode::HandleAddressing(TConn& conn, const std::string& image) {
  TKvParcel request, answer;
  request.SetCipherKey(settings_.TransferKey);
  answer.SetCipherKey(settings_.TransferKey);
  if (!request.LoadFromBuffer(image) || request.GoodsCount() == 0 ||
      ShortDecryptedGoods(request, "SystemFlag") != "Addressing_Request" ||
      TaskIdOf(request) != TTaskId::Addressing) {
    // A malformed request still gets an answer, and the connection is not closed.
    NodeLog("addressing " + conn.Peer + ": refused a malformed request");
    answer.PutBooleanGoods("ProcessResult", false);
    answer.PutEncryptedGoods("ErrorCode", kBadRequestCode);
    answer.PutEncryptedGoods("ErrorText", "Not an addressing request.");
  } else {
    // In a cluster, another live node may serve the client.
    AnswerAddressing(
        request, answer, settings_,
        cluster_ && AddressesAnyNode(request, settings_) ? cluster_->Choose() : std::nullopt);
  }
  std::string packet;
  answer.SaveToPacket(packet);
  Send(conn, std::move(packet));
}

void TNode::Send(TConn& conn, std::string bytes) {
  Send(conn, std::make_shared<const std::string>(std::move(bytes)));
}

void TNode::Send(TConn& conn, std::shared_ptr<const std::string> bytes) {
  const std::size_t cap =
      conn.Kind == TPortKind::Message ? kMaxPendingMessageOutput : kMaxPendingTaskOutput;
  // The cap is checked before queueing. Going over it closes the connection, so callers look it up
  // again afterwards.
  if (conn.OutBytes + bytes->size() > cap) {
    Close(conn.Key, "dropped: the peer does not read what it is sent");
    return;
  }
  conn.OutBytes += bytes->size();
  conn.Out.push_back(std::move(bytes));
  // Writes at once, so an empty queue usually never needs EPOLLOUT.
  Flush(conn);
}

void TNode::Flush(TConn& conn) {
  while (!conn.Out.empty()) {
    const std::string& front = *conn.Out.front();
    const ssize_t n =
        send(conn.Fd, front.data() + conn.OutPos, front.size() - conn.OutPos, MSG_NOSIGNAL);
    if (n > 0) {
      NodeMetrics().SentBytes(TMetricsPort(conn.Kind)).Add(std::uint64_t(n));
      conn.OutPos += static_cast<std::size_t>(n);
      conn.OutBytes -= static_cast<std::size_t>(n);
      // A fully written packet leaves the queue. Other connections may still hold the same shared
      // packet.
      if (conn.OutPos == front.size()) {
        conn.Out.pop_front();
        conn.OutPos = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!conn.WantWrite) {
        conn.WantWrite = true;
        // A half-closed peer is watched for writability only, since there is nothing left to read.
        loop_.Modify(conn.Fd, conn.PeerDone ? EPOLLOUT : EPOLLIN | EPOLLOUT | EPOLLRDHUP);
      }
      return;
    }
    Close(conn.Key, std::string("send failed: ") + std::strerror(errno));
    return;
  }
  // The peer has finished sending and every answer is out, so nothing is left to do.
  if (conn.PeerDone && !conn.TaskInFlight) {
    Close(conn.Key, "disconnected");
    return;
  }
  // With the refusal written, shutting the write side tells the peer the answer is complete. Reads
  // keep draining until it closes.
  if (conn.Discarding) shutdown(conn.Fd, SHUT_WR);
  if (conn.WantWrite) {
    conn.WantWrite = false;
    // Drops EPOLLOUT once the queue is empty, so a writable socket does not wake the loop each
    // turn.
    loop_.Modify(conn.Fd, EPOLLIN | EPOLLRDHUP);
  }
}

void TNode::Close(std::uint64_t key, const std::string& reason) {
  const auto it = conns_.find(key);
  if (it == conns_.end()) return;
  // Moved out before erasing, so the cleanup below can still use the connection while lookups by
  // key already fail.
  std::unique_ptr<TConn> conn = std::move(it->second);
  conns_.erase(it);
  // Removed from the loop before the descriptor is closed.
  loop_.Remove(conn->Fd);
  if (conn->Link) {
    // Marked under the link's lock first, so that no worker writes to a reused descriptor.
    std::lock_guard lock(conn->Link->Mutex);
    conn->Link->Closed = true;
  }
  close(conn->Fd);
  wheel_.Remove(key);
  unfinished_.erase(key);
  // Gives back the connection's share of the unsigned input budget.
  unsignedHeld_ -= conn->Counted;
  if (const auto group = perAddress_.find(conn->Group);
      group != perAddress_.end() && --group->second <= 0) {
    perAddress_.erase(group);
  }
  if (conn->Kind == TPortKind::Message) {
    byConnectionId_.erase(conn->ConnectionId);
    connections_.Remove(conn->ConnectionId);
    NodeLog("connection " + std::to_string(conn->ConnectionId) + " from " + conn->Peer + " " +
            reason);
  } else if (reason != "disconnected") {
    NodeLog(std::string(KindName(static_cast<int>(conn->Kind))) + " " + conn->Peer + " " + reason);
  }
}

void TNode::Tick() {
  // Tells the service manager the loop is still turning.
  NotifyServiceAlive();
  if (listenersPaused_) {
    listenersPaused_ = false;
    // Adds back all three listeners that Accept removed.
    for (int i = 0; i < 3; ++i) {
      const TPortKind kind = static_cast<TPortKind>(i);
      const int fd = listenFds_[i];
      loop_.Add(fd, EPOLLIN, [this, fd, kind](std::uint32_t) { Accept(fd, kind); });
    }
  }
  if (refusedOverCap_ > 0) {
    NodeLog(TLogLevel::Warning, "refused " + std::to_string(refusedOverCap_) +
                                    " connection(s) beyond " + std::to_string(addressCap_) +
                                    " from one address");
    refusedOverCap_ = 0;
  }
  const std::int64_t now = NowSeconds();
  DropLatePackets(now);
  // Prunes the throttle every 60th tick.
  if (++ticks_ % 60 == 0) throttle_.Prune(TSignInThrottle::TClock::now());
  // The wheel has already dropped the expired key, so keeping a connection means adding it again.
  wheel_.Advance(now, [this](std::uint64_t key) {
    TConn* conn = Find(key);
    if (conn) SettleTask(*conn);
    // A task being worked on is not idleness.
    if (conn && conn->TaskInFlight) {
      // The idle time restarts from now, with the task idle timeout.
      wheel_.Add(key, NowSeconds(), settings_.TaskIdleTimeoutSeconds);
      return;
    }
    // A client that tagged its connection instead of signing in has its full timeout, from now.
    if (conn && !conn->Proven && conn->Kind == TPortKind::Message) {
      const auto record = connections_.Find(conn->ConnectionId);
      if (record && record->Vouched) {
        conn->Proven = true;
        wheel_.Add(key, NowSeconds(), settings_.IdleTimeoutSeconds);
        return;
      }
    }
    // Close does nothing for a key that no longer has a connection.
    Close(key, "closed after staying silent");
  });
}

void TNode::DropLatePackets(std::int64_t now) {
  std::vector<std::uint64_t> late;
  // A trickled packet would otherwise hold its buffer for as long as the peer likes.
  for (const std::uint64_t key : unfinished_) {
    const TConn* conn = Find(key);
    // Worked example: with a deadline of 30, a packet begun at second 100 is dropped at second
    // 130. Connections with a running task are skipped, since their input waits for the answer.
    if (conn && !conn->TaskInFlight && now - conn->PacketSince >= settings_.PacketDeadlineSeconds) {
      late.push_back(key);
    }
  }
  for (const std::uint64_t key : late) Close(key, "dropped: a packet did not complete in time");
}

int TNode::PushNotice(const TNotice& notice) {
  if (cluster_) {
    // A failed broadcast returns -1, and the notice is not delivered on this node.
    if (std::string error = cluster_->Broadcast(notice); !error.empty()) {
      NodeLog(TLogLevel::Error, "notice not pushed: " + error);
      return -1;
    }
  }
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> count = done->get_future();
  loop_.Post([this, notice, done] { done->set_value(DeliverNotice(notice)); });
  // Waits up to 10 seconds for the loop to deliver the notice and then returns 0, though the
  // posted delivery may still run later.
  if (count.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0;
  return count.get();
}

int TNode::DeliverNotice(const TNotice& notice) {
  const auto began = TNodeMetrics::TClock::now();
  TKvParcel parcel;
  parcel.SetCipherKey(settings_.TransferKey);
  FillNotice(parcel, notice);
  std::string bytes;
  parcel.SaveToPacket(bytes);
  // One shared packet is queued on every target, so the notice is encrypted and framed once.
  const auto packet = std::make_shared<const std::string>(std::move(bytes));
  std::vector<std::uint64_t> targets;
  if (notice.ResponseId == TResponseId::StrPropConnectionsMessage) {
    for (const std::int64_t id : connections_.WithStrProp(notice.ToStrProp)) {
      if (const auto it = byConnectionId_.find(id); it != byConnectionId_.end()) {
        targets.push_back(it->second);
      }
    }
  } else {
    for (const auto& [id, key] : byConnectionId_) targets.push_back(key);
  }
  // Notices are for clients that showed credentials: signed in, or tagged by a property task.
  std::erase_if(targets, [this](std::uint64_t key) {
    const TConn* conn = Find(key);
    if (!conn) return true;
    if (conn->SessionId != 0) return false;
    const auto record = connections_.Find(conn->ConnectionId);
    return !record || !record->Vouched;
  });
  for (const std::uint64_t key : targets) {
    if (TConn* conn = Find(key)) Send(*conn, packet);
  }
  NodeMetrics().Push(targets.size(), began);
  NodeLog("notice " + std::to_string(ToWire(notice.ResponseId)) + " pushed to " +
          std::to_string(targets.size()) + " connection(s)");
  // Counts every target the notice was sent to, including any connection that Send then closed for
  // reading too slowly.
  return static_cast<int>(targets.size());
}

void TNode::WorkerLoop() {
  for (;;) {
    TJob job;
    {
      std::unique_lock lock(jobsMutex_);
      jobsReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Returns as soon as stopping_ is set, leaving queued jobs unrun.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The busy gauge is one higher while this worker runs a task.
    const TGaugeScope busy(NodeMetrics().WorkersBusy());
    std::string answer = dispatcher_.Answer(job.Image, job.Peer);
    const std::size_t written = AnswerDirectly(job, answer);
    if (written == answer.size()) continue;
    // The loop sends what the worker could not write, or the whole answer if it wrote nothing.
    answer.erase(0, written);
    auto packet = std::make_shared<const std::string>(std::move(answer));
    loop_.Post(
        [this, key = job.Key, packet = std::move(packet)] { AnswerThroughLoop(key, packet); });
  }
}

std::size_t TNode::AnswerDirectly(const TJob& job, const std::string& packet) {
  std::lock_guard lock(job.Link->Mutex);
  // A closed connection's descriptor may already belong to someone else. LoopNeeded means queued
  // bytes, or input waiting, must go first.
  if (job.Link->Closed || job.Link->LoopNeeded) return 0;
  // MSG_DONTWAIT keeps the worker from blocking while it holds the link's lock.
  const ssize_t n = send(job.Fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A failed write is left to the loop, which meets the same error and closes the connection.
  if (n <= 0) return 0;
  // Answered is set only by a full write. Otherwise the loop learns of the answer through
  // AnswerThroughLoop.
  job.Link->Answered = static_cast<std::size_t>(n) == packet.size();
  return static_cast<std::size_t>(n);
}

std::string TNode::OpenMetrics() {
  // A negative port turns the endpoint off.
  if (settings_.MetricsPort < 0) return {};
  metrics_ = std::make_unique<TMetricsEndpoint>(
      loop_,
      TMetricsEndpoint::TSources{[this](std::string& out) { WriteMetrics(out); },
                                 [this] { return Ready(); }},
      std::chrono::seconds(settings_.PacketDeadlineSeconds));
  if (std::string error = metrics_->Listen(settings_.MetricsAddress, settings_.MetricsPort);
      !error.empty()) {
    return error;
  }
  NodeLog("metrics on http://" + settings_.MetricsAddress + ":" +
          std::to_string(metrics_->BoundPort()) + "/metrics");
  return {};
}

bool TNode::Ready() const {
  // While accepting is paused, the node does not report ready.
  if (listenersPaused_) return false;
  if (cluster_) return cluster_->LiveNodes() > 0;
  // Without a cluster, ready means the SQLite file in the data folder is readable and writable.
  return access((std::filesystem::path(settings_.DataDir) / "ferrolin.sqlite").c_str(),
                R_OK | W_OK) == 0;
}

void TNode::WriteMetrics(std::string& out) {
  TMetricsWriter writer(out);
  NodeMetrics().Write(writer);
  WriteSessionMetrics(writer, connections_, NodeMetrics());
  std::int64_t open[4] = {0, 0, 0, 0}, pendingOutput = 0;
  // Reads conns_ without a lock, so this runs on the loop thread, as the metrics endpoint does.
  for (const auto& [key, conn] : conns_) {
    ++open[static_cast<int>(conn->Kind)];
    pendingOutput += static_cast<std::int64_t>(conn->OutBytes);
  }
  // Index 3 is the metrics port, which TPortKind does not cover.
  open[3] = static_cast<std::int64_t>(metrics_ ? metrics_->Connections() : 0);
  writer.Family("ferrolin_node_connections", "Open connections, by port.", "gauge");
  for (int i = 0; i < 4; ++i) {
    static const char* const kNames[] = {"addressing", "task", "message", "metrics"};
    writer.Sample("ferrolin_node_connections", {{"port", kNames[i]}}, open[i]);
  }
  writer.Family("ferrolin_node_pending_output_bytes",
                "Bytes queued for connections that have not read them yet.", "gauge");
  writer.Sample("ferrolin_node_pending_output_bytes", {}, pendingOutput);

  std::int64_t queued = 0;
  {
    // Workers pop jobs_ at the same time, so the length is read under the lock.
    std::lock_guard lock(jobsMutex_);
    queued = static_cast<std::int64_t>(jobs_.size());
  }
  writer.Family("ferrolin_node_task_queue_length", "Tasks waiting for a worker.", "gauge");
  writer.Sample("ferrolin_node_task_queue_length", {}, queued);
  writer.Family("ferrolin_node_task_workers", "Threads that run task handlers.", "gauge");
  writer.Sample("ferrolin_node_task_workers", {}, static_cast<std::int64_t>(settings_.TaskWorkers));

  // Ready also turns false while accepting is paused, and database_up follows it.
  const bool ready = Ready();
  writer.Family("ferrolin_node_database_up",
                "Whether the node reaches its database (1) or not (0), by kind.", "gauge");
  writer.Sample("ferrolin_node_database_up", {{"kind", cluster_ ? "postgresql" : "sqlite"}},
                static_cast<std::int64_t>(ready ? 1 : 0));
  if (cluster_) {
    writer.Family("ferrolin_node_cluster_nodes", "Live nodes of the cluster, this one included.",
                  "gauge");
    // The cluster series are written only when the node runs in a cluster.
    writer.Sample("ferrolin_node_cluster_nodes", {},
                  static_cast<std::int64_t>(cluster_->LiveNodes()));
    WriteClusterLoads(writer, cluster_->Loads());
  }
  writer.Family("ferrolin_node_start_time_seconds", "When the node started, in Unix time.",
                "gauge");
  writer.Sample("ferrolin_node_start_time_seconds", {},
                std::chrono::duration<double>(started_.time_since_epoch()).count());
}

}  // namespace ferrolin
