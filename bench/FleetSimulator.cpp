/*
 * Simulates a block of clients on one thread and one epoll instance; all progress happens inside
 * Poll, which must be called repeatedly. Each client goes from Waiting through Addressing (a task
 * connection to the root names its node and ports) and Channel (its message channel, until a
 * connection notice) to Tasks (four tags, then installation and login-log statements, each on a
 * new task connection) and Ready, where it beats heartbeats and runs probes. Poll hands socket
 * events to OnEvent, and every kScanNs it runs Due for deadlines and timers. Failures return a
 * client to Waiting with a retry time; Counts and the Take methods read out the counts and
 * samples.
 */
#include "bench/FleetSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <random>
#include <utility>

#include "middleware/formats/KvParcel.h"
#include "middleware/formats/MemoryStream.h"
#include "middleware/formats/PackStream.h"
#include "middleware/formats/PacketFraming.h"
#include "middleware/formats/Recordset.h"
#include "platform/CodePage.h"

namespace ferrolin {

// The steps of a client's tasks; several steps share one task id on the wire (WireTaskOf).
enum class TFleetSimulator::TTask {
  // None marks a client with no task under way; its Deadline then belongs to the channel's
  // connect.
  None,
  Addressing,
  QueryInstallation,
  WriteInstallation,
  QueryLoginLog,
  WriteLoginLog,
  Probe,
  SetStrProp,
  ClearStrProp,
  SetRoleId,
  ClearRoleId,
};

namespace {

// The four tag tasks, which carry the channel's ConnectionId instead of SQL.
bool TagsConnection(TTaskId id) {
  return id == TTaskId::SetConnectionStrProp || id == TTaskId::ClearConnectionStrProp ||
         id == TTaskId::SetConnectionRoleId || id == TTaskId::ClearConnectionRoleId;
}

constexpr int kCommandTimeout = 30;
constexpr int kIsolationLevel = 4;  // cursor stability, the accessor's default
constexpr const char* kVersionText = "2.32";
constexpr const char* kOnline = "在线";
// Half a second between probe tries; Due scans the clients at most every 5 ms.
constexpr std::int64_t kProbeRetryNs = 500'000'000;
constexpr std::int64_t kScanNs = 5'000'000;

std::int64_t Ns(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Quotes text as an SQL literal by doubling single quotes: it's becomes 'it''s'.
std::string Q(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// Starts with a space so it can be appended straight after a table name.
std::string Where(const std::string& computer) {
  return " where computer_code=" + Q(computer);
}

enum class TStep { Waiting, Addressing, Channel, Tasks, Ready };

// The dataset comes GZIP-packed as a recordset stream. Any failed step counts as no rows, which
// for the installation query makes the next write an insert.
bool RowsIn(TKvParcel& answer) {
  TMemoryStream packed, xml;
  std::unique_ptr<TRecordset> rows;
  return answer.GetStreamGoods("Dataset", packed) && UnpackStream("GZIP", packed, xml) &&
         RecordsetFromStream(xml, rows) && rows && rows->RecordCount() > 0;
}

// The installation insert of a computer the table does not know yet.
std::string InstallationInsert(const std::string& computer, std::uint32_t source) {
  char ip[INET_ADDRSTRLEN] = "";
  const std::uint32_t address = htonl(source);
  inet_ntop(AF_INET, &address, ip, sizeof ip);
  return "insert into Table_installation(Computer,installation_time,ip,pro,city,ver,oss,tgid,"
         "install_type,computer_code,mac,login_end_time,login_count,zxf) values(" +
         Q("PC-" + computer) + ",getdate()," + Q(ip) + "," + Q("") + "," + Q("") + "," +
         Q(kVersionText) + "," + Q("Linux") + "," + Q("") + "," + Q("") + "," + Q(computer) + "," +
         Q("00-00-00-00-00-00") + ",getdate(),1," + Q(kOnline) + ")";
}

}  // namespace

// The two-element arrays are indexed 0 for the message channel and 1 for the task connection, the
// same k that the methods compute from `task`.
struct TFleetSimulator::TClient {
  int Index = 0;
  std::uint32_t Source = 0;  // host order
  std::string Computer;
  TStep Step = TStep::Waiting;
  int Fd[2] = {-1, -1};  // message channel, task connection
  // Bumped on every Open and put in the epoll data, so an event for an earlier socket in the same
  // slot can be told apart.
  std::uint32_t Gen[2] = {0, 0};
  bool Connecting[2] = {false, false};
  TPacketCutter Cutter[2] = {TPacketCutter(kMessageChannelLimits),
                             TPacketCutter(kTaskChannelLimits)};
  std::string Out[2];
  std::uint32_t NodeAddress = 0;  // network order
  int MessagePort = 0;
  int TaskPort = 0;
  std::int64_t ConnectionId = 0;
  // While Waiting, the time of the next attempt; while Ready, Due keeps stepping it by
  // RetryInterval, so a loss reconnects on that cadence.
  std::int64_t NextTick = 0;
  std::int64_t AttemptStart = 0;
  std::int64_t PhaseStart = 0;
  bool StatementsRan = false;  // in this attempt
  std::int64_t Deadline = 0;   // of the exchange under way; 0: none
  std::int64_t NextBeat = 0;
  // 0 means no heartbeat is awaiting its answer.
  std::int64_t BeatSent = 0;
  std::int64_t RetryAt = 0;  // statements again after a failure
  std::int64_t ProbeAt = 0;
  bool EverConnected = false;
  bool EverReady = false;
  bool Known = false;  // the installation query found the computer's row
  // Statements are owed from the start, so a client's first sign-in always runs them; Begin renews
  // them on reconnect only with StatementsOnReconnect.
  bool RecordOwed = true;
  bool LogOwed = true;
  bool ProbeOwed = false;
  TTask Task = TTask::None;
  // Tasks still to run in this attempt, front first.
  std::deque<TTask> Queue;
};

// Steady clock in nanoseconds; FleetBench compares its own readings of it with the times the
// children report.
std::int64_t TFleetSimulator::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TFleetSimulator::TFleetSimulator(TFleetOptions options)
    : options_(std::move(options)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  const std::int64_t now = NowNs();
  const int per = std::max(1, options_.ClientsPerAddress);
  for (int i = 0; i < options_.Clients; ++i) {
    auto c = std::make_unique<TClient>();
    const int number = options_.FirstClient + i;
    c->Index = i;
    c->Computer = "FLEET-" + std::to_string(number);
    c->Source = INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(number / per);
    c->NextTick =
        now + (options_.Clients > 1 ? Ns(options_.StartWindow) * i / (options_.Clients - 1) : 0);
    clients_.push_back(std::move(c));
  }
}

// Both connections leave epoll before it is closed.
TFleetSimulator::~TFleetSimulator() {
  for (auto& c : clients_) {
    CloseFd(*c, false);
    CloseFd(*c, true);
  }
  close(epoll_);
}

// ---- Sockets ----

int TFleetSimulator::Open(TClient& c, bool task, int port) {
  // Any earlier socket in the slot is closed first.
  CloseFd(c, task);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Binding to a source address without choosing a port until connect lets many sockets share one
  // source address.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(c.Source);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = c.NodeAddress;
  // A non-blocking connect usually ends in EINPROGRESS; OnEvent learns the outcome from SO_ERROR.
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
       errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  const int k = task ? 1 : 0;
  c.Fd[k] = fd;
  // Masked to 31 bits so that, shifted left by one, it fits the low 32 bits beside the slot bit.
  c.Gen[k] = (c.Gen[k] + 1) & 0x7fffffff;
  c.Connecting[k] = true;
  c.Cutter[k].Reset();
  c.Out[k].clear();
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT;
  // The client index goes in the high 32 bits, the generation in bits 1 to 31 and the slot in bit
  // 0: client 3, generation 5, task connection gives (3 << 32) | 11. EPOLLOUT reports when the
  // connect completes.
  event.data.u64 = (static_cast<std::uint64_t>(c.Index) << 32) | (c.Gen[k] << 1) | k;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  return fd;
}

void TFleetSimulator::CloseFd(TClient& c, bool task) {
  // Connecting and Gen stay as they are; the next Open sets both.
  const int k = task ? 1 : 0;
  if (c.Fd[k] < 0) return;
  // The socket is taken out of epoll and then closed; Fd -1 makes Poll skip any of its events
  // still pending.
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.Fd[k], nullptr);
  close(c.Fd[k]);
  c.Fd[k] = -1;
  c.Out[k].clear();
}

// Sends what is pending; false on a broken connection.
bool TFleetSimulator::Flush(TClient& c, bool task) {
  // Sends until the kernel would block; zero bytes sent counts as a broken connection. EPOLLOUT
  // stays registered only while output waits, so a writable socket with nothing to send causes no
  // wakeups.
  const int k = task ? 1 : 0;
  std::string& out = c.Out[k];
  while (!out.empty()) {
    const ssize_t n = send(c.Fd[k], out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;
    out.erase(0, static_cast<std::size_t>(n));
  }
  epoll_event event{};
  event.events = EPOLLIN | (out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
  event.data.u64 = (static_cast<std::uint64_t>(c.Index) << 32) | (c.Gen[k] << 1) | k;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.Fd[k], &event);
  return true;
}

// Whole images received; false once the peer closed or the stream broke (images before that are
// still handed out).
bool TFleetSimulator::Receive(TClient& c, bool task, std::vector<std::string>& images) {
  // Drains the socket until it would block, then cuts whole packets out of what arrived; a partial
  // packet waits in the cutter for the next read.
  const int k = task ? 1 : 0;
  char buffer[16384];
  bool open = true;
  for (;;) {
    const ssize_t n = recv(c.Fd[k], buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      open = false;
      break;
    }
    c.Cutter[k].Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  std::string image;
  while (c.Cutter[k].Next(image) == TPacketCutter::TCutResult::Packet) images.push_back(image);
  return open && !c.Cutter[k].IsInvalid();
}

// ---- Polling ----

void TFleetSimulator::Poll(std::chrono::milliseconds wait) {
  // At most 512 events per call; the rest come on the next call.
  epoll_event events[512];
  const int n = epoll_wait(epoll_, events, 512, static_cast<int>(wait.count()));
  std::int64_t now = NowNs();
  for (int e = 0; e < n; ++e) {
    const std::uint64_t data = events[e].data.u64;
    // The layout built in Open.
    const std::size_t index = data >> 32;
    const bool task = (data & 1) != 0;
    if (index >= clients_.size()) continue;
    TClient& c = *clients_[index];
    // An event of a connection closed earlier in this round.
    if (c.Fd[task] < 0 || ((data >> 1) & 0x7fffffff) != c.Gen[task]) continue;
    OnEvent(c, task, events[e].events, now);
  }
  now = NowNs();
  // Timers run at most every kScanNs, however often Poll is called.
  if (now < next_scan_) return;
  next_scan_ = now + kScanNs;
  for (auto& c : clients_) Due(*c, now);
}

// Expired deadlines come first. A task's deadline fails the task (an addressing task fails the
// whole attempt through TaskFailed); with no task under way, the deadline is the channel's
// connect, and its expiry fails the attempt. Then come the step's timers: Waiting starts an
// attempt at NextTick, Tasks requeues the owed queries once RetryAt passes, and Ready beats and
// probes.
void TFleetSimulator::Due(TClient& c, std::int64_t now) {
  const std::int64_t retry = Ns(options_.RetryInterval);
  if (c.Deadline != 0 && now >= c.Deadline) {
    c.Deadline = 0;
    if (c.Task != TTask::None) {
      TaskFailed(c, now);
    } else if (c.Step == TStep::Channel) {
      Fail(c, now);
    }
  }
  switch (c.Step) {
    case TStep::Waiting:
      if (now >= c.NextTick) Begin(c, now);
      return;
    case TStep::Tasks:
      if (c.Task == TTask::None && c.Queue.empty() && c.RetryAt != 0 && now >= c.RetryAt) {
        c.RetryAt = 0;
        if (c.RecordOwed) c.Queue.push_back(TTask::QueryInstallation);
        if (c.LogOwed) c.Queue.push_back(TTask::QueryLoginLog);
        NextTask(c, now);
      }
      return;
    case TStep::Ready:
      // The reconnector's timer keeps its own cadence while the channel is up.
      while (c.NextTick <= now) c.NextTick += retry;
      if (now >= c.NextBeat) {
        // The previous beat got no answer before this one fell due.
        if (c.BeatSent != 0) ++counts_.HeartbeatsUnanswered;
        TKvParcel beat;
        beat.SetCipherKey(options_.TransferKey);
        beat.PutEncryptedGoods("SystemFlag", "Message_Request");
        // A client without a session on its channel beats with the address query.
        beat.PutIntegerGoods("RequestId", ToWire(TRequestId::AddressQuery));
        std::string packet;
        beat.SaveToPacket(packet);
        // Appended to the channel's pending output and sent at once if the socket takes it.
        c.Out[0] += packet;
        c.BeatSent = now;
        c.NextBeat = now + Ns(options_.HeartbeatInterval);
        if (!Flush(c, false)) Lose(c, now);
      }
      // Probes run on the node's task port, and only between other tasks.
      if (c.ProbeOwed && c.Task == TTask::None && now >= c.ProbeAt) {
        StartTask(c, TTask::Probe, c.TaskPort, now);
      }
      return;
    default:
      return;
  }
}

// The first event after a connect reads SO_ERROR to learn whether the connect succeeded. A failure
// on the task connection fails only the task; on the channel, it fails the attempt while still in
// Channel and counts as a loss afterwards.
void TFleetSimulator::OnEvent(TClient& c, bool task, std::uint32_t events, std::int64_t now) {
  const int k = task ? 1 : 0;
  if (c.Connecting[k]) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(c.Fd[k], SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return task ? TaskFailed(c, now) : Fail(c, now);
    c.Connecting[k] = false;
  }
  if (c.Connecting[k]) return;
  if ((events & EPOLLOUT) && !Flush(c, task)) {
    return task ? TaskFailed(c, now) : (c.Step == TStep::Channel ? Fail(c, now) : Lose(c, now));
  }
  if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
  std::vector<std::string> images;
  const bool open = Receive(c, task, images);
  if (task) {
    // A task connection carries one answer; the first whole image ends the task, and any others
    // are dropped.
    if (!images.empty()) return OnTaskAnswer(c, images.front(), now);
    if (!open) TaskFailed(c, now);
    return;
  }
  for (const std::string& image : images) {
    OnMessage(c, image, now);
    // Handling a message may have closed the channel.
    if (c.Fd[0] < 0) return;
  }
  if (!open) c.Step == TStep::Channel ? Fail(c, now) : Lose(c, now);
}

// ---- The client's steps ----

void TFleetSimulator::Begin(TClient& c, std::int64_t now) {
  ++counts_.Attempts;
  c.AttemptStart = now;
  c.Step = TStep::Addressing;
  c.Queue.clear();
  c.RetryAt = 0;
  c.BeatSent = 0;
  if (options_.StatementsOnReconnect) c.RecordOwed = c.LogOwed = true;
  inet_pton(AF_INET, options_.RootAddress.c_str(), &c.NodeAddress);
  StartTask(c, TTask::Addressing, options_.RootAddressingPort, now);
}

// A failed attempt: the next one a retry interval after it ended (a second while the client has
// never connected: its worker, not yet the reconnector).
void TFleetSimulator::Fail(TClient& c, std::int64_t now) {
  ++counts_.FailedAttempts;
  CloseFd(c, false);
  CloseFd(c, true);
  c.Task = TTask::None;
  c.Deadline = 0;
  c.Step = TStep::Waiting;
  c.NextTick = now + Ns(c.EverConnected ? options_.RetryInterval : options_.FirstRetry);
}

// The channel went down: the reconnector notices on its next tick.
void TFleetSimulator::Lose(TClient& c, std::int64_t now) {
  // Only a ready client's drop counts as a loss.
  if (c.Step == TStep::Ready) ++counts_.Losses;
  CloseFd(c, false);
  CloseFd(c, true);
  c.Task = TTask::None;
  c.Deadline = 0;
  c.Step = TStep::Waiting;
  // For a client that has connected, NextTick, which Due kept stepping while Ready, already points
  // at the reconnector's next tick; the loop only catches up if that tick lies in the past.
  if (!c.EverConnected) {
    c.NextTick = now + Ns(options_.FirstRetry);
    return;
  }
  while (c.NextTick <= now) c.NextTick += Ns(options_.RetryInterval);
}

void TFleetSimulator::OnMessage(TClient& c, const std::string& image, std::int64_t now) {
  TKvParcel parcel;
  parcel.SetCipherKey(options_.TransferKey);
  // An image that does not decode is dropped.
  if (!parcel.LoadFromBuffer(image)) return;
  const int response = parcel.GetIntegerGoods("ResponseId");
  // Pushes count in any step and are not tied to this client.
  if (response == ToWire(TResponseId::AllConnectionsMessage) ||
      response == ToWire(TResponseId::StrPropConnectionsMessage)) {
    ++counts_.PushesReceived;
    if (counts_.FirstPushNs == 0) counts_.FirstPushNs = now;
    counts_.LastPushNs = now;
    return;
  }
  if (response != ToWire(TResponseId::ConnectionNotice)) return;
  // The notice that ends the connect phase carries the connection id that the tag tasks send. The
  // tags run clears first, then sets, then the owed statements; samples are in microseconds.
  if (c.Step == TStep::Channel) {
    c.ConnectionId = parcel.GetInt64Goods("ConnectionId");
    phases_[kConnectPhase].push_back(static_cast<double>(now - c.AttemptStart) / 1000.0);
    c.PhaseStart = now;
    c.Deadline = 0;
    c.Step = TStep::Tasks;
    c.EverConnected = true;
    c.Queue = {TTask::ClearStrProp, TTask::ClearRoleId, TTask::SetStrProp, TTask::SetRoleId};
    if (c.RecordOwed) c.Queue.push_back(TTask::QueryInstallation);
    if (c.LogOwed) c.Queue.push_back(TTask::QueryLoginLog);
    return NextTask(c, now);
  }
  // Any later notice answers the heartbeat, which asks the address query; only an outstanding beat
  // yields a sample.
  if (c.BeatSent != 0) {
    heartbeats_.push_back(static_cast<double>(now - c.BeatSent) / 1000.0);
    c.BeatSent = 0;
  }
}

void TFleetSimulator::NextTask(TClient& c, std::int64_t now) {
  // An empty queue with statements still owed means a statement failed; the client stays in Tasks
  // until Due requeues at RetryAt.
  if (c.Queue.empty()) {
    if (!c.RecordOwed && !c.LogOwed) BecomeReady(c, now);
    return;
  }
  const TTask next = c.Queue.front();
  c.Queue.pop_front();
  StartTask(c, next, c.TaskPort, now);
}

void TFleetSimulator::StartTask(TClient& c, TTask task, int port, std::int64_t now) {
  c.Task = task;
  // The deadline is set first, so an Open failure fails the task right away through TaskFailed.
  c.Deadline = now + Ns(options_.ExchangeTimeout);
  if (Open(c, true, port) < 0) return TaskFailed(c, now);
  // Sent once the connection is made.
  c.Out[1] = TaskPacket(c, task);
}

// Several tasks share a wire id: both writes go as ExecuteSQL, and the two queries and the probe
// fall to QueryDataset.
TTaskId TFleetSimulator::WireTaskOf(TTask task) {
  switch (task) {
    case TTask::Addressing:
      return TTaskId::Addressing;
    case TTask::WriteInstallation:
    case TTask::WriteLoginLog:
      return TTaskId::ExecuteSQL;
    case TTask::SetStrProp:
      return TTaskId::SetConnectionStrProp;
    case TTask::ClearStrProp:
      return TTaskId::ClearConnectionStrProp;
    case TTask::SetRoleId:
      return TTaskId::SetConnectionRoleId;
    case TTask::ClearRoleId:
      return TTaskId::ClearConnectionRoleId;
    default:
      return TTaskId::QueryDataset;
  }
}

// Addressing asks the root for a node by NodeId. Every other task carries the user credentials;
// tag tasks add the channel's ConnectionId and, for the two sets, the computer name or the version
// text, while SQL tasks add the statement built below under the keys their wire id uses.
std::string TFleetSimulator::TaskPacket(const TClient& c, TTask task) const {
  TKvParcel p;
  p.SetCipherKey(options_.TransferKey);
  if (task == TTask::Addressing) {
    p.PutEncryptedGoods("SystemFlag", "Addressing_Request");
    p.PutIntegerGoods("TaskId", ToWire(TTaskId::Addressing));
    p.PutEncryptedGoods("NodeId", options_.NodeId);
  } else {
    const TTaskId id = WireTaskOf(task);
    p.PutEncryptedGoods("SystemFlag", "Task_Request");
    p.PutEncryptedGoods("RequestUserId", options_.UserId + "@Abs_Root_Node");
    p.PutEncryptedGoods("_Admin_Id", options_.UserId);
    p.PutEncryptedGoods("_Admin_Password", options_.Password);
    p.PutIntegerGoods("TaskId", ToWire(id));
    if (TagsConnection(id)) {
      p.PutInt64Goods("ConnectionId", c.ConnectionId);
      if (task == TTask::SetStrProp) p.PutStringGoods("StrProp", c.Computer);
      if (task == TTask::SetRoleId) p.PutStringGoods("RoleId", kVersionText);
    } else {
      std::string sql;
      switch (task) {
        case TTask::QueryInstallation:
        case TTask::Probe:
          sql = "select * from Table_installation" + Where(c.Computer);
          break;
        case TTask::WriteInstallation:
          // Known comes from the installation query just before: no row means an insert with
          // login_count 1, while a row means an update that adds one.
          if (!c.Known) {
            sql = InstallationInsert(c.Computer, c.Source);
            break;
          }
          sql =
              "update Table_installation set login_end_time=getdate(),login_count=login_count+1,"
              "zxf=" +
              Q(kOnline) + Where(c.Computer);
          break;
        case TTask::QueryLoginLog:
          // Only today's login-log rows, found by comparing the date parts of login_timer and
          // GETDATE().
          sql = "select * from Table_loginlog" + Where(c.Computer) +
                " and (CONVERT(varchar(10), login_timer, 120)=CONVERT(varchar(10), GETDATE(), "
                "120))";
          break;
        case TTask::WriteLoginLog:
          sql = "insert into Table_loginlog(login_timer,computer_code) values(getdate()," +
                Q(c.Computer) + ")";
          break;
        default:
          break;
      }
      p.PutEncryptedGoods("DatabaseId", "ferrolin");
      // ExecuteSQL takes the statement under "SQLCommand" with a timeout; queries take
      // "SqlCommand" with the ADO and Unicode flags.
      if (id == TTaskId::ExecuteSQL) {
        p.PutWideStringGoods("SQLCommand", Utf8ToWide(sql));
        p.PutIntegerGoods("CommandTimeout", kCommandTimeout);
        p.PutBooleanGoods("EnableBCD", false);
      } else {
        p.PutWideStringGoods("SqlCommand", Utf8ToWide(sql));
        p.PutBooleanGoods("EnableBCD", false);
        p.PutBooleanGoods("IsAdoFormat", true);
        p.PutBooleanGoods("IsUnicode", true);
      }
      p.PutIntegerGoods("IsolationLevel", kIsolationLevel);
    }
  }
  std::string packet;
  p.SaveToPacket(packet);
  return packet;
}

// Each task uses its own connection, closed as soon as its answer arrives. An answer counts as ok
// only if it decodes and its ProcessResult is true.
void TFleetSimulator::OnTaskAnswer(TClient& c, const std::string& image, std::int64_t now) {
  CloseFd(c, true);
  const TTask task = c.Task;
  c.Task = TTask::None;
  c.Deadline = 0;
  TKvParcel answer;
  answer.SetCipherKey(options_.TransferKey);
  const bool ok = answer.LoadFromBuffer(image) && answer.GetBooleanGoods("ProcessResult");
  ++counts_.TasksAnswered;
  switch (task) {
    case TTask::Addressing: {
      if (!ok) return Fail(c, now);
      c.MessagePort = answer.GetIntegerGoods("MessagePort");
      c.TaskPort = answer.GetIntegerGoods("TaskPort");
      const std::string address = answer.GetDecryptedGoods("IPAddress");
      // Without an address in the answer, the client keeps the root's address.
      if (!address.empty()) inet_pton(AF_INET, address.c_str(), &c.NodeAddress);
      c.Step = TStep::Channel;
      // A fresh deadline for the channel; Due fails the attempt if no notice comes by then.
      c.Deadline = now + Ns(options_.ExchangeTimeout);
      if (Open(c, false, c.MessagePort) < 0) Fail(c, now);
      return;
    }
    case TTask::ClearStrProp:
    case TTask::ClearRoleId:
    case TTask::SetStrProp:
    case TTask::SetRoleId:
      // A refused tag is counted, but the client goes on; SetRoleId, last of the four in the
      // queue, ends the tag phase.
      if (!ok) ++counts_.TagsRefused;
      if (task == TTask::SetRoleId) EndTags(c, now);
      return NextTask(c, now);
    case TTask::Probe:
      if (ok) {
        c.ProbeOwed = false;
        counts_.LastProbeNs = now;
      } else {
        // A refused probe tries again after half a second.
        c.ProbeAt = now + kProbeRetryNs;
      }
      return;
    default:
      break;
  }
  // A refused statement drops the rest of the queue; Due requeues the owed queries at RetryAt.
  if (!ok) {
    ++counts_.StatementsRefused;
    c.Queue.clear();
    c.RetryAt = now + Ns(options_.RetryInterval);
    return;
  }
  ++counts_.StatementsAcknowledged;
  switch (task) {
    case TTask::QueryInstallation:
      // The update or the insert, ahead of the login-log query.
      c.Known = RowsIn(answer);
      // Pushed to the front, so a queue holding QueryLoginLog becomes WriteInstallation,
      // QueryLoginLog.
      c.Queue.push_front(TTask::WriteInstallation);
      break;
    case TTask::WriteInstallation:
      ++counts_.InstallationWrites;
      c.RecordOwed = false;
      break;
    case TTask::QueryLoginLog:
      // A row for today means the log is done; otherwise an insert runs before the next task.
      if (RowsIn(answer)) {
        c.LogOwed = false;
      } else {
        c.Queue.push_front(TTask::WriteLoginLog);
      }
      break;
    case TTask::WriteLoginLog:
      ++counts_.LoginLogInserts;
      c.LogOwed = false;
      break;
    default:
      break;
  }
  NextTask(c, now);
}

// No answer: the connection failed, closed or stayed silent past its limit.
void TFleetSimulator::TaskFailed(TClient& c, std::int64_t now) {
  CloseFd(c, true);
  const TTask task = c.Task;
  c.Task = TTask::None;
  c.Deadline = 0;
  ++counts_.TasksUnanswered;
  // Addressing fails the whole attempt, a failed tag is passed over, a probe retries, and a failed
  // statement waits for RetryAt just as a refused one does.
  switch (task) {
    case TTask::Addressing:
      return Fail(c, now);
    case TTask::ClearStrProp:
    case TTask::ClearRoleId:
    case TTask::SetStrProp:
    case TTask::SetRoleId:
      // The client goes on with a tag that failed.
      if (task == TTask::SetRoleId) EndTags(c, now);
      return NextTask(c, now);
    case TTask::Probe:
      c.ProbeAt = now + kProbeRetryNs;
      return;
    default:
      c.Queue.clear();
      c.RetryAt = now + Ns(options_.RetryInterval);
      return;
  }
}

void TFleetSimulator::EndTags(TClient& c, std::int64_t now) {
  phases_[kTagPhase].push_back(static_cast<double>(now - c.PhaseStart) / 1000.0);
  c.PhaseStart = now;
  // Records whether statements are still owed at the end of the tags, so BecomeReady takes a
  // statement-phase sample only when this attempt ran them.
  c.StatementsRan = c.RecordOwed || c.LogOwed;
}

void TFleetSimulator::BecomeReady(TClient& c, std::int64_t now) {
  c.Step = TStep::Ready;
  c.Deadline = 0;
  if (c.StatementsRan) {
    phases_[kStatementPhase].push_back(static_cast<double>(now - c.PhaseStart) / 1000.0);
  }
  // The whole sign-in from the attempt's start, in microseconds.
  sign_ins_.push_back(static_cast<double>(now - c.AttemptStart) / 1000.0);
  counts_.LastReadyNs = std::max(counts_.LastReadyNs, now);
  // The first time a client becomes ready, its beat comes at an offset in [0, interval) from a
  // generator seeded by the client's index, the same in each run; later readies beat one full
  // interval on.
  const std::int64_t interval = Ns(options_.HeartbeatInterval);
  // Heartbeats spread over the interval from the first sign-in on, as the clients' own clocks do.
  c.NextBeat = now + (c.EverReady ? interval
                                  : static_cast<std::int64_t>(
                                        std::minstd_rand(static_cast<unsigned>(c.Index + 1))() %
                                        static_cast<std::uint64_t>(interval)));
  c.EverReady = true;
}

// ---- Readings ----

TFleetCounts TFleetSimulator::Counts() const {
  // Event counters are copied, while Ready, Connected and ProbesOwed are counted afresh from the
  // clients' states, so these three are readings of the moment; Connected takes both Tasks and
  // Ready.
  TFleetCounts counts = counts_;
  for (const auto& c : clients_) {
    counts.Ready += c->Step == TStep::Ready;
    counts.Connected += c->Step == TStep::Ready || c->Step == TStep::Tasks;
    counts.ProbesOwed += c->ProbeOwed;
  }
  return counts;
}

std::map<int, int> TFleetSimulator::ReadyByPort() const {
  std::map<int, int> ports;
  for (const auto& c : clients_) {
    // Keyed by the port the client's channel uses, which tells its node.
    if (c->Step == TStep::Ready) ++ports[c->MessagePort];
  }
  return ports;
}

std::vector<double> TFleetSimulator::TakeSignInSamples() {
  // Each sample is handed out once, and the buffer starts empty again.
  return std::exchange(sign_ins_, {});
}

std::vector<double> TFleetSimulator::TakeHeartbeatSamples() {
  return std::exchange(heartbeats_, {});
}

std::vector<double> TFleetSimulator::TakePhaseSamples(TPhase phase) {
  return std::exchange(phases_[phase], {});
}

void TFleetSimulator::ArmPush() {
  // Only the push counters are zeroed.
  counts_.PushesReceived = 0;
  counts_.FirstPushNs = counts_.LastPushNs = 0;
}

void TFleetSimulator::Probe() {
  for (auto& c : clients_) {
    // ProbeAt 0 lets Due start each ready client's probe at the next scan; a client that is not
    // ready keeps its probe owed until it is.
    c->ProbeOwed = true;
    c->ProbeAt = 0;
  }
}

}  // namespace ferrolin
