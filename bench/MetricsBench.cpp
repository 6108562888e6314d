// ferrolin-node's metrics port, each figure against a yardstick measured in the same run:
//  - a scrape of a node holding 10,000 message sessions (FERROLIN_SESSIONS changes the number),
//    half of them signed in with one of ten client versions: median and p99 of 50 scrapes,
//    against the same node's scrape before the sessions came (the goal: under 50 ms);
//  - a client's task round trip (QueryDataset on one kept task connection) while 1,000 scrapers
//  each
//    scrape the node once a second, against the same round trip with no scraper (the goal: at
//    most 10 % slower).
// Each node is a ferrolin-node child on free loopback ports.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "bench/LatencyFigures.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/protocol/WireIds.h"
#include "node/commands/StatusCommand.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::kAdminPassword;
using testing::kTransferKey;

TLatencyFigures g_figures;

constexpr int kScrapes = 50;
constexpr int kSessionsPerAddress = 2000;
constexpr int kScrapers = 1000;
// Round trips are timed for this long, quiet and loaded, so that thousands of scrapes overlap.
constexpr auto kRoundTripsFor = 3s;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// A node child with a metrics port and no per-address caps.
bool StartNode(testing::TNodeProcess& node, int& metricsPort) {
  metricsPort = testing::FreePort();
  std::ofstream(std::filesystem::path(node.DataDir) / "ferrolin-node.conf")
      << "metrics = " << metricsPort
      << "\n"
      // Every session and task of the benchmark comes from one address.
      << "max_connections_per_address = 1000000\n"
      << "sql_tasks_per_minute = 1000000\n";
  return node.Start();
}

// Microseconds of `count` scrapes one after another; empty when one fails.
std::vector<double> TimeScrapes(int port, int count) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    int status = 0;
    std::string body;
    const auto start = Clock::now();
    if (!HttpGet("127.0.0.1", port, "/metrics", 5s, status, body).empty() || status != 200) {
      return {};
    }
    samples.push_back(Micros(Clock::now() - start));
  }
  return samples;
}

std::string SignInPacket(int version) {
  TKvParcel parcel;
  parcel.SetCipherKey(kTransferKey);
  parcel.PutEncryptedGoods("SystemFlag", "Message_Request");
  parcel.PutIntegerGoods("RequestId", ToWire(TRequestId::Login));
  parcel.PutEncryptedGoods("UserId", "admin");
  parcel.PutEncryptedGoods("UserPassword", kAdminPassword);
  parcel.PutEncryptedGoods("NodeId", kRootNodeId);
  parcel.PutEncryptedGoods("RoleId", "2." + std::to_string(30 + version));
  std::string packet;
  parcel.SaveToPacket(packet);
  return packet;
}

void ScrapeOfManySessions(benchmark::State& state) {
  const char* env = std::getenv("FERROLIN_SESSIONS");
  const int sessions = std::min(env ? std::atoi(env) : 10'000, RaiseDescriptorLimit() - 64);
  testing::TNodeProcess node;
  int metricsPort = 0;
  if (!StartNode(node, metricsPort)) return state.SkipWithError("the node did not start");
  for (auto _ : state) {
    const std::vector<double> empty = TimeScrapes(metricsPort, kScrapes);
    std::vector<std::unique_ptr<testing::TRawPeer>> peers;
    for (int i = 0; i < sessions; ++i) {
      auto peer = std::make_unique<testing::TRawPeer>();
      TKvParcel notice, answer;
      // A node lets one address take a quarter of its descriptors at most.
      const std::string from = "127.0.1." + std::to_string(1 + i / kSessionsPerAddress);
      if (!peer->Connect(node.MessagePort, from.c_str()) || !peer->Receive(notice, kTransferKey)) {
        return state.SkipWithError("a session could not connect");
      }
      if (i % 2 == 0 &&
          (!peer->SendBytes(SignInPacket(i % 10)) || !peer->Receive(answer, kTransferKey))) {
        return state.SkipWithError("a session could not sign in");
      }
      peers.push_back(std::move(peer));
    }
    const std::vector<double> full = TimeScrapes(metricsPort, kScrapes);
    if (empty.empty() || full.empty()) return state.SkipWithError("a scrape failed");
    g_figures.Report(state, "scrape without sessions", empty);
    g_figures.Report(state, "scrape with sessions", full);
    std::cout << "scrape with " << sessions << " sessions: p99 " << Percentile(full, 99) / 1000
              << " ms (goal: under 50 ms)\n";
  }
  node.Stop();
}

// Keeps `kScrapers` scrapers each scraping once a second, spread over the second, until stopped.
class TScrapers {
 public:
  explicit TScrapers(int port) : port_(port), thread_([this] { Run(); }) {}
  ~TScrapers() {
    stop_ = true;
    thread_.join();
  }
  int Done() const { return done_; }

 private:
  struct TSlot {
    int Fd = -1;
    Clock::time_point Next;
  };

  void Run() {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<TSlot> slots(kScrapers);
    const auto start = Clock::now();
    for (int i = 0; i < kScrapers; ++i) slots[i].Next = start + 1ms * i;
    std::vector<epoll_event> events(256);
    char buffer[65536];
    while (!stop_) {
      const auto now = Clock::now();
      for (int i = 0; i < kScrapers; ++i) {
        if (slots[i].Fd < 0 && slots[i].Next <= now) Begin(epoll, slots[i], i);
      }
      const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1);
      for (int e = 0; e < n; ++e) {
        TSlot& slot = slots[events[e].data.u32];
        ssize_t got;
        while ((got = recv(slot.Fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        if (got < 0 && errno == EAGAIN) continue;
        close(slot.Fd);  // closing removes it from the epoll set
        slot.Fd = -1;
        slot.Next += 1s;
        ++done_;
      }
    }
    for (const TSlot& slot : slots) {
      if (slot.Fd >= 0) close(slot.Fd);
    }
    close(epoll);
  }

  void Begin(int epoll, TSlot& slot, int index) {
    slot.Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const std::string request = "GET /metrics HTTP/1.1\r\nHost: node\r\n\r\n";
    if (connect(slot.Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(slot.Fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
      close(slot.Fd);
      slot.Fd = -1;
      slot.Next += 1s;
      return;
    }
    epoll_event event{EPOLLIN | EPOLLRDHUP, {.u32 = static_cast<std::uint32_t>(index)}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, slot.Fd, &event);
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};
  std::thread thread_;
};

// Microseconds of task round trips on one kept task connection for `period`; empty on a failure.
std::vector<double> TimeTasks(testing::TRawPeer& peer, Clock::duration period) {
  TKvParcel request;
  request.SetCipherKey(kTransferKey);
  request.PutEncryptedGoods("SystemFlag", "Task_Request");
  request.PutEncryptedGoods("RequestUserId", "admin@Abs_Root_Node");
  request.PutEncryptedGoods("_Admin_Id", "admin");
  request.PutEncryptedGoods("_Admin_Password", kAdminPassword);
  request.PutIntegerGoods("TaskId", ToWire(TTaskId::QueryDataset));
  request.PutEncryptedGoods("DatabaseId", "ferrolin");
  request.PutWideStringGoods("SqlCommand",
                             u"select * from Table_installation where computer_code='bench'");
  std::vector<double> samples;
  for (const auto end = Clock::now() + period; Clock::now() < end;) {
    TKvParcel answer;
    const auto start = Clock::now();
    if (!peer.SendParcel(request) || !peer.Receive(answer, kTransferKey) ||
        !answer.GetBooleanGoods("ProcessResult")) {
      return {};
    }
    samples.push_back(Micros(Clock::now() - start));
  }
  return samples;
}

void TaskRoundTripUnderScrapes(benchmark::State& state) {
  testing::TNodeProcess node;
  int metricsPort = 0;
  if (!StartNode(node, metricsPort)) return state.SkipWithError("the node did not start");
  testing::TRawPeer peer(kTaskChannelLimits);
  if (!peer.Connect(node.TaskPort)) return state.SkipWithError("no task connection");
  TimeTasks(peer, 100ms);  // warm-up
  for (auto _ : state) {
    const std::vector<double> quiet = TimeTasks(peer, kRoundTripsFor);
    std::vector<double> loaded;
    int scrapes = 0;
    {
      TScrapers scrapers(metricsPort);
      std::this_thread::sleep_for(1s);  // every scraper under way
      const int before = scrapers.Done();
      loaded = TimeTasks(peer, kRoundTripsFor);
      scrapes = scrapers.Done() - before;
    }
    if (quiet.empty() || loaded.empty()) return state.SkipWithError("a task failed");
    std::cout << "round trips: " << quiet.size() << " quiet, " << loaded.size() << " beside "
              << scrapes << " scrapes\n";
    g_figures.Report(state, "task round trip", quiet);
    g_figures.Report(state, "task round trip under 1000 scrapers", loaded);
  }
  node.Stop();
}

BENCHMARK(ScrapeOfManySessions)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRoundTripUnderScrapes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  using ferrolin::g_figures;
  return ferrolin::RunLatencyBenchmarks(
      argc, argv, g_figures,
      {{"scrape with sessions median us", "scrape without sessions median us"},
       {"scrape with sessions p99 us", "scrape without sessions p99 us"},
       {"task round trip under 1000 scrapers median us", "task round trip median us"},
       {"task round trip under 1000 scrapers p99 us", "task round trip p99 us"}});
}
