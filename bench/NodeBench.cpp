// ferrolin-node and the client's notice path, each against a bare loopback yardstick in the same
// run:
//  - a pushed notice from the node's send to the receiver's event (TNode in this process, a real
//    TUserConnection and TMsgReceiver), against a one-way loopback TCP hop between two threads;
//  - 500 signed-in sessions on a ferrolin-node child: memory per session against a bare process
//  that
//    only accepts and holds 500 connections, and heartbeat answer latency against a loopback echo.
// Prints median and p99 of each latency and the ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "bench/LatencyFigures.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/session/MsgReceiver.h"
#include "middleware/session/UserConnection.h"
#include "node/server/Node.h"
#include "tests/integration/LoopbackListener.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Collects the figures every benchmark here reports by name; main passes it to
// RunLatencyBenchmarks, which compares them in pairs of names.
TLatencyFigures g_figures;

// Fractional microseconds as a double, so sub-microsecond latencies keep their digits.
double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Connects to a loopback port and sets TCP_NODELAY, so one small write leaves at once instead of
// waiting to be coalesced with later bytes, which would skew every small-message timing below.
int Dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads the VmRSS line of /proc/<pid>/status, whose value is in kB; stol skips the spaces after
// the label and stops at " kB". Returns 0 when no such line is read.
long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Round trips timed per latency benchmark; medians and p99s are taken over these.
constexpr int kSamples = 300;

// Yardstick: one small write on a loopback TCP connection until the reader thread has it.
void LoopbackHop(benchmark::State& state) {
  // The dial and the accept run on one thread: the connection completes into the listener's
  // backlog before accept picks it up.
  TLoopbackListener listener(1024);
  const int writer = Dial(listener.Port());
  const int reader = accept(listener.Fd(), nullptr, nullptr);
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      // A new reader thread per sample; the clock starts after it is created, and the timing ends
      // after join, so it covers the write, the reader's wakeup and the join.
      std::atomic<bool> got{false};
      std::thread t([&] {
        char byte;
        [[maybe_unused]] auto n = read(reader, &byte, 1);
        got = true;
      });
      const auto start = Clock::now();
      [[maybe_unused]] auto n = write(writer, "x", 1);
      t.join();
      samples.push_back(Micros(Clock::now() - start));
    }
  }
  g_figures.Report(state, "loopback hop", samples);
  close(reader), close(writer);
}

// The notice path: TNode::PushNotice on a pusher thread, the event on this (the main) thread.
void PushToReceiverEvent(benchmark::State& state) {
  TNodeSettings settings;
  // mkdtemp fills in the XXXXXX of this buffer in place and returns it.
  char dataDir[] = "/tmp/ferrolin-bench-XXXXXX";
  settings.DataDir = mkdtemp(dataDir);
  // Port 0 lets the kernel choose free ports; the bound ones are read back from the node for the
  // connection.
  settings.AddressingPort = settings.TaskPort = settings.MessagePort = 0;
  SetNodeLogEnabled(false);
  TNode node(settings);
  // A true result from Open is taken as failure and skips the benchmark.
  if (node.Open()) return state.SkipWithError("node did not open");
  std::thread serving([&] { node.Run(); });

  TUserConnection connection;
  connection.SetTransferKey(settings.TransferKey);
  connection.SetRootNodeId(kRootNodeId);
  connection.SetRootNodeAddress("127.0.0.1");
  connection.SetUserNodeId(kRootNodeId);
  connection.SetUserNodeAddress("127.0.0.1");
  connection.SetUserNodeMsgPort(node.BoundMessagePort());
  connection.SetUserNodeTaskPort(node.BoundTaskPort());
  connection.SetUserId("admin");
  connection.SetUserPassword(settings.Users.at("admin"));
  TMsgReceiver receiver;
  receiver.SetUserConnection(&connection);
  // The send moment is kept as raw clock ticks in an atomic, because the pusher thread writes it
  // and the receiver callback on this thread reads it.
  std::atomic<Clock::rep> sentAt{0};
  std::vector<double> samples;
  receiver.OnAllConnectionsMessage = [&](TKvParcel&, const std::string&) {
    // Rebuilds the time point from those ticks; the sample spans the push call to the receiver's
    // event.
    samples.push_back(Micros(Clock::now() - Clock::time_point(Clock::duration(sentAt.load()))));
  };
  // Notices are for signed-in clients.
  if (!connection.Connect() || !connection.Login()) {
    node.Stop();
    serving.join();
    std::filesystem::remove_all(settings.DataDir);
    return state.SkipWithError("no connection");
  }
  receiver.SetActive(true);
  TNotice notice;
  notice.Title = u"运价更新";
  notice.Nr = u"bench";
  // The receiver's event is delivered through this thread's message loop, so the loop must be run
  // here for samples to appear.
  const auto loop = MessageLoop::Current();
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      const std::size_t before = samples.size();
      std::thread pusher([&] {
        sentAt = Clock::now().time_since_epoch().count();
        node.PushNotice(notice);
      });
      // Runs the loop for at most 2 s until the callback adds a sample; if none comes, the round
      // ends without one.
      loop->WaitFor(2s, [&] { return samples.size() > before; });
      pusher.join();
    }
  }
  // Teardown order: the client disconnects, the node stops, its serving thread is joined, and only
  // then is the data directory removed.
  connection.Disconnect();
  node.Stop();
  serving.join();
  std::filesystem::remove_all(settings.DataDir);
  if (!samples.empty()) g_figures.Report(state, "push to event", samples);
}

// Yardstick: a request/answer round trip with an echo thread over loopback TCP.
void LoopbackEcho(benchmark::State& state) {
  TLoopbackListener listener(1024);
  const int client = Dial(listener.Port());
  const int server = accept(listener.Fd(), nullptr, nullptr);
  std::thread echo([&] {
    char buffer[256];
    for (ssize_t n; (n = read(server, buffer, sizeof buffer)) > 0;) {
      [[maybe_unused]] auto w = write(server, buffer, static_cast<std::size_t>(n));
    }
  });
  std::vector<double> samples;
  char buffer[256];
  for (auto _ : state) {
    // 2000 request/answer round trips on one connection, each written and read back on this
    // thread.
    for (int i = 0; i < 2000; ++i) {
      const auto start = Clock::now();
      [[maybe_unused]] auto w = write(client, "heartbeat-sized-request", 23);
      [[maybe_unused]] auto r = read(client, buffer, sizeof buffer);
      samples.push_back(Micros(Clock::now() - start));
    }
  }
  // Shutting the client down makes the echo thread's read return 0, ending its loop so the join
  // returns.
  shutdown(client, SHUT_RDWR);
  echo.join();
  close(client), close(server);
  g_figures.Report(state, "loopback echo", samples);
}

constexpr int kSessions = 500;

// Yardstick: RSS growth of a process that accepts and holds kSessions loopback connections.
void BareHolderMemory(benchmark::State& state) {
  TLoopbackListener listener(1024);
  // The child inherits the listener, accepts kSessions connections and keeps them until it is
  // killed; pause holds it there.
  const pid_t child = fork();
  if (child == 0) {
    std::vector<int> held;
    while (held.size() < static_cast<std::size_t>(kSessions))
      held.push_back(accept(listener.Fd(), 0, 0));
    pause();
    _exit(0);
  }
  // Gives the child time to start before its baseline resident set is read.
  std::this_thread::sleep_for(100ms);
  const long before = RssKiB(child);
  std::vector<int> clients;
  for (auto _ : state) {
    for (int i = 0; i < kSessions; ++i) clients.push_back(Dial(listener.Port()));
  }
  // Gives the child time to accept every pending connection before memory is read again.
  std::this_thread::sleep_for(300ms);
  // Growth in KiB times 1024 over the sessions: 2000 KiB of growth over 500 connections gives 4096
  // bytes each.
  const double perSession = (RssKiB(child) - before) * 1024.0 / kSessions;
  state.counters["bytes_per_connection"] = perSession;
  g_figures.Set("bare holder bytes per connection", perSession);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (int fd : clients) close(fd);
}

// 500 signed-in sessions on a ferrolin-node child: memory per session, then heartbeat latency.
void NodeSessions(benchmark::State& state) {
  testing::TNodeProcess node;
  if (!node.Start()) return state.SkipWithError("ferrolin-node did not start");
  // Lets the child settle so the baseline resident set excludes its start-up.
  std::this_thread::sleep_for(200ms);
  const long before = RssKiB(node.Pid());
  std::vector<std::unique_ptr<testing::TRawPeer>> peers;
  std::vector<std::int64_t> sessions;
  for (auto _ : state) {
    for (int i = 0; i < kSessions; ++i) {
      auto peer = std::make_unique<testing::TRawPeer>();
      TKvParcel notice, login, answer;
      // The node sends a first packet on each new message connection; it is read before the
      // sign-in is sent.
      if (!peer->Connect(node.MessagePort) || !peer->Receive(notice, testing::kTransferKey)) {
        return state.SkipWithError("connect failed");
      }
      login.SetCipherKey(testing::kTransferKey);
      login.PutEncryptedGoods("SystemFlag", "Message_Request");
      login.PutIntegerGoods("RequestId", ToWire(TRequestId::Login));
      login.PutEncryptedGoods("UserId", "admin");
      login.PutEncryptedGoods("UserPassword", testing::kAdminPassword);
      login.PutEncryptedGoods("NodeId", kRootNodeId);
      if (!peer->SendParcel(login) || !peer->Receive(answer, testing::kTransferKey)) {
        return state.SkipWithError("sign-in failed");
      }
      // The session id from the sign-in answer is what each later heartbeat must carry.
      sessions.push_back(answer.GetInt64Goods("SessionId"));
      peers.push_back(std::move(peer));
    }
  }
  std::this_thread::sleep_for(300ms);
  const double perSession = (RssKiB(node.Pid()) - before) * 1024.0 / kSessions;
  state.counters["bytes_per_session"] = perSession;
  g_figures.Set("node bytes per session", perSession);

  std::vector<double> samples;
  // Four rounds over all 500 sessions give 2000 heartbeats, each sent and awaited on its own
  // session before the next.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kSessions; ++i) {
      TKvParcel beat, answer;
      beat.SetCipherKey(testing::kTransferKey);
      beat.PutEncryptedGoods("SystemFlag", "Message_Request");
      beat.PutIntegerGoods("RequestId", ToWire(TRequestId::Heartbeat));
      beat.PutInt64Goods("SessionId", sessions[i]);
      std::string packet;
      beat.SaveToPacket(packet);
      // The packet is built and encrypted before the clock starts, so only the send and the answer
      // are timed.
      const auto start = Clock::now();
      if (!peers[i]->SendBytes(packet) || !peers[i]->Receive(answer, testing::kTransferKey)) {
        return state.SkipWithError("heartbeat unanswered");
      }
      samples.push_back(Micros(Clock::now() - start));
    }
  }
  g_figures.Report(state, "heartbeat answer", samples);
}

// Each body runs once; the sample counts come from the loops inside the bodies.
BENCHMARK(LoopbackHop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PushToReceiverEvent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LoopbackEcho)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BareHolderMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(NodeSessions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  // Each pair names a figure of the node and, second, the loopback yardstick it is compared with.
  return ferrolin::RunLatencyBenchmarks(
      argc, argv, ferrolin::g_figures,
      {{"push to event median us", "loopback hop median us"},
       {"push to event p99 us", "loopback hop p99 us"},
       {"node bytes per session", "bare holder bytes per connection"},
       {"heartbeat answer median us", "loopback echo median us"},
       {"heartbeat answer p99 us", "loopback echo p99 us"}});
}
