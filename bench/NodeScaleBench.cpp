// One ferrolin-node child holding 50,000 signed-in, idle sessions (FERROLIN_SESSIONS changes the
// number; the descriptor limit may lower it, which the output says), each a real TCP connection
// from a holder process of this benchmark. Prints:
//  - the node's memory per session: its resident set after the sign-ins minus before, divided by
//    the sessions (kernel socket buffers are not in it);
//  - the heartbeat answer time, median and p99 over 2,000 heartbeats on sessions spread over the
//    whole set, each sent and awaited on its own while every other session stays connected; each
//    is followed by the same bytes echoed by a bare loopback echo process, the yardstick, whose
//    p99 shows how long the machine itself keeps a ready process waiting;
//  - a pushed notice to all: from the start of `ferrolin-node push` (a program of its own, which
//    signs in on the task port; its start alone is measured as well) until the last session has
//    read the whole notice, and the spread from the first session's delivery to the last.
// Holders use source addresses 127.0.0.1, .2, ... so that ephemeral ports do not run out, and
// raise their descriptor limit, as the node does.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/LatencyFigures.h"
#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PacketFraming.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/protocol/WireIds.h"
#include "tests/integration/LoopbackListener.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::kAdminPassword;
using testing::kTransferKey;

constexpr int kDefaultSessions = 50'000;
constexpr int kPerHolder = 10'000;
// Connects take the even half of the ephemeral ports first and search long once it is used up;
// the node takes no more than a quarter of its descriptors from one address.
constexpr int kPerSourceAddress = 4'000;
constexpr int kHeartbeats = 2'000;
constexpr int kSpareDescriptors = 64;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string MessagePacket(TRequestId requestId, std::int64_t sessionId, bool signIn) {
  TKvParcel parcel;
  parcel.SetCipherKey(kTransferKey);
  parcel.PutEncryptedGoods("SystemFlag", "Message_Request");
  parcel.PutIntegerGoods("RequestId", ToWire(requestId));
  if (signIn) {
    parcel.PutEncryptedGoods("UserId", "admin");
    parcel.PutEncryptedGoods("UserPassword", kAdminPassword);
    parcel.PutEncryptedGoods("NodeId", kRootNodeId);
  } else {
    parcel.PutInt64Goods("SessionId", sessionId);
  }
  std::string packet;
  parcel.SaveToPacket(packet);
  return packet;
}

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `cutter` has a whole packet; false after 10 s or on a close.
bool ReadPacket(int fd, TPacketCutter& cutter, std::string& image) {
  char buffer[4096];
  while (cutter.Next(image) != TPacketCutter::TCutResult::Packet) {
    pollfd ready{fd, POLLIN, 0};
    if (cutter.IsInvalid() || poll(&ready, 1, 10'000) != 1) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    cutter.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return true;
}

// One holder process's sessions: blocking sockets, signed in one after another.
class TSessionHolder {
 public:
  // Sessions numbered first..first+count-1 of the whole set; false when one cannot sign in.
  bool Open(int port, int echoPort, int first, int count) {
    echo_ = Connect(echoPort, 1);
    const std::string signIn = MessagePacket(TRequestId::Login, 0, true);
    for (int i = first; i < first + count; ++i) {
      const int fd = Connect(port, i / kPerSourceAddress + 1);
      if (fd < 0) return false;
      fds_.push_back(fd);
      cutters_.emplace_back(kMessageChannelLimits);
      std::string image;
      TKvParcel answer;
      answer.SetCipherKey(kTransferKey);
      if (!ReadPacket(fd, cutters_.back(), image) || !SendAll(fd, signIn) ||
          !ReadPacket(fd, cutters_.back(), image) || !answer.LoadFromBuffer(image) ||
          !answer.GetBooleanGoods("ProcessResult")) {
        return false;
      }
      sessions_.push_back(answer.GetInt64Goods("SessionId"));
    }
    return true;
  }

  // Answer times in microseconds of `count` heartbeats on sessions spread over this holder's,
  // and of an echo of the same bytes after each.
  std::vector<double> Heartbeats(int count, std::vector<double>& echoes) {
    std::vector<double> samples;
    const std::size_t step = std::max<std::size_t>(1, fds_.size() / count);
    for (std::size_t i = 0; samples.size() < static_cast<std::size_t>(count); i += step) {
      const std::size_t k = i % fds_.size();
      const std::string beat = MessagePacket(TRequestId::Heartbeat, sessions_[k], false);
      std::string image;
      auto start = Clock::now();
      if (!SendAll(fds_[k], beat) || !ReadPacket(fds_[k], cutters_[k], image)) return {};
      samples.push_back(Micros(Clock::now() - start));
      start = Clock::now();
      if (!SendAll(echo_, beat) || !ReadEcho(beat.size())) return {};
      echoes.push_back(Micros(Clock::now() - start));
    }
    return samples;
  }

  // Waits until every session has read one whole packet; the first and last of those moments.
  bool AwaitPush(std::int64_t& first, std::int64_t& last) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t k = 0; k < fds_.size(); ++k) {
      epoll_event event{EPOLLIN, {.u64 = k}};
      epoll_ctl(epoll, EPOLL_CTL_ADD, fds_[k], &event);
    }
    first = INT64_MAX;
    last = 0;
    std::size_t delivered = 0;
    std::vector<epoll_event> events(1024);
    char buffer[4096];
    std::string image;
    while (delivered < fds_.size()) {
      const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20'000);
      if (n <= 0) break;
      for (int e = 0; e < n; ++e) {
        const std::size_t k = events[e].data.u64;
        const ssize_t got = recv(fds_[k], buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) continue;
        cutters_[k].Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        if (cutters_[k].Next(image) != TPacketCutter::TCutResult::Packet) continue;
        const std::int64_t now = NowNs();
        first = std::min(first, now);
        last = std::max(last, now);
        ++delivered;
        epoll_ctl(epoll, EPOLL_CTL_DEL, fds_[k], nullptr);
      }
    }
    close(epoll);
    return delivered == fds_.size();
  }

 private:
  static int Connect(int port, int sourceAddress) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(sourceAddress));
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_port = htons(static_cast<std::uint16_t>(port));
    node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&node), sizeof node) != 0) {
      close(fd);
      return -1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  bool ReadEcho(std::size_t size) {
    char buffer[4096];
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = recv(echo_, buffer, std::min(sizeof buffer, size - got), 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int echo_ = -1;
  std::vector<int> fds_;
  std::vector<TPacketCutter> cutters_;
  std::vector<std::int64_t> sessions_;
};

// Commands from the benchmark to a holder, one byte each over a socket pair; answers are raw
// values.
enum : char { kBeat = 'b', kArm = 'a', kQuit = 'q' };

template <typename T>
bool Put(int fd, const T& value) {
  return write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

template <typename T>
bool Get(int fd, T& value) {
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void RunHolder(int control, int port, int echoPort, int first, int count) {
  RaiseDescriptorLimit();
  TSessionHolder holder;
  Put(control, static_cast<char>(holder.Open(port, echoPort, first, count)));
  for (char command; Get(control, command) && command != kQuit;) {
    int beats = 0;
    if (command == kBeat && Get(control, beats)) {
      std::vector<double> echoes;
      const std::vector<double> samples = holder.Heartbeats(beats, echoes);
      Put(control, samples.size());
      for (double sample : samples) Put(control, sample);
      for (double echo : echoes) Put(control, echo);
    } else if (command == kArm) {
      Put(control, 'r');
      std::int64_t first = 0, last = 0;
      const bool ok = holder.AwaitPush(first, last);
      Put(control, static_cast<char>(ok));
      Put(control, first);
      Put(control, last);
    }
  }
  _exit(0);
}

// The yardstick: a process that echoes whatever each connection sends, a thread per connection.
pid_t StartEchoServer(int& port) {
  TLoopbackListener listener(64);
  port = listener.Port();
  const pid_t pid = fork();
  if (pid == 0) {
    for (int fd; (fd = accept(listener.Fd(), nullptr, nullptr)) >= 0;) {
      std::thread([fd] {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
          if (!SendAll(fd, std::string(buffer, static_cast<std::size_t>(n)))) break;
        }
        close(fd);
      }).detach();
    }
    _exit(0);
  }
  return pid;
}

struct THolderProcess {
  pid_t Pid = -1;
  int Control = -1;
};

int SessionsWanted() {
  const char* text = std::getenv("FERROLIN_SESSIONS");
  return text ? std::max(1, std::atoi(text)) : kDefaultSessions;
}

void IdleSessions(benchmark::State& state) {
  const int wanted = SessionsWanted();
  // The node and every holder are bound by the same limit, which its hard value caps.
  const int sessions = std::min(wanted, RaiseDescriptorLimit() - kSpareDescriptors);
  if (sessions < wanted) {
    std::cout << "The descriptor limit (" << sessions + kSpareDescriptors << ") lets one node hold "
              << sessions << " of the " << wanted << " sessions asked for.\n";
  }
  testing::TNodeProcess node;
  std::ofstream(node.DataDir + "/ferrolin-node.conf")
      << "max_connections_per_address = " << kPerSourceAddress << "\n";
  if (!node.Start()) return state.SkipWithError("ferrolin-node did not start");
  std::this_thread::sleep_for(200ms);
  const long before = RssKiB(node.Pid());

  int echoPort = 0;
  const pid_t echoServer = StartEchoServer(echoPort);
  std::vector<THolderProcess> holders;
  const auto signInStart = Clock::now();
  for (int first = 0; first < sessions; first += kPerHolder) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pair[0]);
      RunHolder(pair[1], node.MessagePort, echoPort, first, std::min(kPerHolder, sessions - first));
    }
    close(pair[1]);
    holders.push_back({pid, pair[0]});
  }
  bool ok = true;
  for (const auto& holder : holders) {
    char opened = 0;
    ok = Get(holder.Control, opened) && opened && ok;
  }
  const double signInSeconds = std::chrono::duration<double>(Clock::now() - signInStart).count();

  for (auto _ : state) {
    if (!ok) {
      state.SkipWithError("not every session could sign in");
      break;
    }
    std::this_thread::sleep_for(500ms);  // the node settles; nothing of the sign-ins is in flight
    const double perSession = (RssKiB(node.Pid()) - before) * 1024.0 / sessions;

    // One holder after another, so that every heartbeat is answered on its own.
    std::vector<double> beats, echoes;
    for (const auto& holder : holders) {
      std::size_t count = 0;
      const int share = kHeartbeats / static_cast<int>(holders.size());
      if (!Put(holder.Control, kBeat) || !Put(holder.Control, share) ||
          !Get(holder.Control, count) || count == 0) {
        ok = false;
        break;
      }
      std::vector<double> share_beats(count), share_echoes(count);
      for (double& sample : share_beats) Get(holder.Control, sample);
      for (double& sample : share_echoes) Get(holder.Control, sample);
      beats.insert(beats.end(), share_beats.begin(), share_beats.end());
      echoes.insert(echoes.end(), share_echoes.begin(), share_echoes.end());
    }
    if (!ok) {
      state.SkipWithError("heartbeats unanswered");
      break;
    }

    // The push program's start alone, for the reader: a push with no notice text fails at once.
    const auto programStart = Clock::now();
    node.Push({"--help"});
    const double programMs =
        std::chrono::duration<double, std::milli>(Clock::now() - programStart).count();

    for (const auto& holder : holders) {
      char ready = 0;
      Put(holder.Control, kArm);
      Get(holder.Control, ready);
    }
    const std::int64_t pushStart = NowNs();
    node.Push({"--title", "运价更新", "--title-url", "http://127.0.0.1/", "--nr", "bench",
               "--nr-url", "http://127.0.0.1/"});
    std::int64_t first = INT64_MAX, last = 0;
    for (const auto& holder : holders) {
      char delivered = 0;
      std::int64_t f = 0, l = 0;
      if (!Get(holder.Control, delivered) || !Get(holder.Control, f) || !Get(holder.Control, l) ||
          !delivered) {
        ok = false;
      }
      first = std::min(first, f);
      last = std::max(last, l);
    }
    if (!ok) {
      state.SkipWithError("the notice did not reach every session");
      break;
    }
    state.counters["sessions"] = sessions;
    state.counters["sign_in_s"] = signInSeconds;
    state.counters["node_bytes_per_session"] = perSession;
    state.counters["heartbeat_median_us"] = Percentile(beats, 50);
    state.counters["heartbeat_p99_us"] = Percentile(beats, 99);
    state.counters["echo_p99_us"] = Percentile(echoes, 99);
    state.counters["push_to_last_ms"] = (last - pushStart) / 1e6;
    state.counters["push_first_to_last_ms"] = (last - first) / 1e6;
    state.counters["push_program_start_ms"] = programMs;
    std::cout << "\n"
              << sessions << " signed-in idle sessions on one node (signed in within "
              << signInSeconds << " s):\n"
              << "  node memory per session: " << perSession << " bytes\n"
              << "  heartbeat answer: median " << Percentile(beats, 50) << " us, p99 "
              << Percentile(beats, 99) << " us (goal: p99 under 5000 us); bare echo: median "
              << Percentile(echoes, 50) << " us, p99 " << Percentile(echoes, 99) << " us\n"
              << "  push to all: " << (last - pushStart) / 1e6
              << " ms from the push program's start to the last delivery (the program's start "
                 "alone: "
              << programMs << " ms); first to last delivery " << (last - first) / 1e6 << " ms\n";
  }
  for (const auto& holder : holders) {
    Put(holder.Control, kQuit);
    close(holder.Control);
    waitpid(holder.Pid, nullptr, 0);
  }
  kill(echoServer, SIGKILL);
  waitpid(echoServer, nullptr, 0);
}

BENCHMARK(IdleSessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
