// A fleet of simulated desktop clients (TFleetSimulator) on ferrolin-node processes (three unless
// told) that share a throwaway PostgreSQL server, node A being the root that spreads the clients
// over all of them:
//  1. the fleet signed in: the nodes' memory per session, heartbeat answers (p50/p99), a push
//     through node A to the last delivery on every node, the largest node's share;
//  2. the last node killed (SIGKILL): the time until each of its clients is ready on another node
//     again (connected, tagged, and, with --statements-on-reconnect, its rows written, which then
//     say "在线" with a login count grown by one), sign-in p50/p99 and statements per second during
//     the storm, refusals and unanswered tasks, heartbeat answers meanwhile, and whether the
//     database holds at least every write that was acknowledged;
//  3. that node started again: where the clients are a while later;
//  4. the database restarted under the fleet: the time until every client has run a query again.
//
//   FleetBench [--clients N] [--nodes N] [--heartbeat-ms MS] [--statements-on-reconnect 0|1]
//              [--clients-per-address N] [--durable 0|1] [--sql-workers N]
//
// The clients run in several processes of this program (each below its descriptor limit), many
// clients per process on one thread. Not a test: prints its figures.
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/FleetSimulator.h"
#include "bench/LatencyFigures.h"
#include "tests/integration/NodeProcess.h"
#include "tests/integration/PostgresServer.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two descriptors a client at most (its channel and one task connection), and some spare.
constexpr int kClientsPerProcess = 8'000;
// Bounds both --nodes and the fixed per-port arrays of TStatus, so a status reply has one constant
// size that a single ReadAll can take whole.
constexpr int kMaxPorts = 8;

// Defaults that hold for any flag the command line leaves out.
struct TOptions {
  int Clients = 4'500;
  int Nodes = 3;
  int HeartbeatMs = 10'000;
  bool StatementsOnReconnect = true;
  int ClientsPerAddress = 1;
  bool Durable = false;
  int SqlWorkers = 0;  // the nodes' sql_workers; 0: their default
};

// Reads the arguments as name/value pairs. atoi turns a value that is not a number into 0, which
// the clamps below then lift to their floor. An unknown name fails, and the odd-argc check fails a
// name left without a value: "FleetBench --clients" has argc 2, so the loop does not run and the
// result is false.
bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--clients") {
      options.Clients = std::max(1, value);
    } else if (name == "--nodes") {
      // At least two nodes, since one is killed in the storm and the survivors' share divides by
      // Nodes - 1.
      options.Nodes = std::clamp(value, 2, kMaxPorts);
    } else if (name == "--heartbeat-ms") {
      options.HeartbeatMs = std::max(100, value);
    } else if (name == "--statements-on-reconnect") {
      options.StatementsOnReconnect = value != 0;
    } else if (name == "--clients-per-address") {
      options.ClientsPerAddress = std::max(1, value);
    } else if (name == "--durable") {
      options.Durable = value != 0;
    } else if (name == "--sql-workers") {
      options.SqlWorkers = std::clamp(value, 0, 64);
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

// ---- The simulator processes ----

enum : char {
  // One-byte commands on a simulator's control socket. The three phase commands are consecutive
  // characters, so command - kConnectPhase gives the phase index 0, 1 or 2.
  kConnectPhase = '0',
  kTagPhase = '1',
  kStatementPhase = '2',
  kStatus = 's',
  kSignIns = 'i',
  kBeats = 'h',
  kArmPush = 'a',
  kProbe = 'p',
  kQuit = 'q'
};

// A status reply, written and read raw by sizeof between processes forked from one program; a zero
// port marks an unused slot.
struct TStatus {
  TFleetCounts Counts;
  int Ports[kMaxPorts] = {};
  int Ready[kMaxPorts] = {};
};

// Loops over short writes; an error or a zero-byte write gives false, with no retry.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A zero-byte read means the peer closed, which gives false just like an error.
bool ReadAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = read(fd, p + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A size_t count followed by that many raw doubles, the layout TFleet::Samples reads back.
bool WriteSamples(int fd, const std::vector<double>& samples) {
  const std::size_t count = samples.size();
  return WriteAll(fd, &count, sizeof count) && WriteAll(fd, samples.data(), count * sizeof(double));
}

// The child's loop. Each round advances the fleet for up to 10 ms, then takes at most one waiting
// command. Replies go back on the same socket in the order the commands came, and TFleet relies on
// this by sending one command and reading its reply before the next. _exit ends the child without
// running destructors or flushing stdio buffers copied from the parent.
[[noreturn]] void RunSimulator(int control, TFleetOptions options) {
  RaiseDescriptorLimit();
  TFleetSimulator fleet(std::move(options));
  for (;;) {
    fleet.Poll(10ms);
    pollfd ready{control, POLLIN, 0};
    // A zero timeout only checks for a command, so the fleet is never kept waiting on the parent.
    if (poll(&ready, 1, 0) != 1) continue;
    char command = kQuit;
    // A failed read, as when the parent has closed its end, ends the child the same way kQuit
    // does.
    if (read(control, &command, 1) != 1 || command == kQuit) break;
    if (command == kStatus) {
      TStatus status;
      status.Counts = fleet.Counts();
      int k = 0;
      // Ports beyond kMaxPorts are left out of the reply.
      for (const auto& [port, ready] : fleet.ReadyByPort()) {
        if (k == kMaxPorts) break;
        status.Ports[k] = port;
        status.Ready[k++] = ready;
      }
      WriteAll(control, &status, sizeof status);
    } else if (command == kSignIns) {
      WriteSamples(control, fleet.TakeSignInSamples());
    } else if (command >= kConnectPhase && command <= kStatementPhase) {
      WriteSamples(control, fleet.TakePhaseSamples(
                                static_cast<TFleetSimulator::TPhase>(command - kConnectPhase)));
    } else if (command == kBeats) {
      WriteSamples(control, fleet.TakeHeartbeatSamples());
    } else if (command == kArmPush) {
      fleet.ArmPush();
    } else if (command == kProbe) {
      fleet.Probe();
    }
  }
  _exit(0);
}

class TFleet {
 public:
  // Forks one simulator for every kClientsPerProcess clients or fewer, each owning a contiguous
  // range of client numbers. For example, 20000 clients give three processes with FirstClient 0,
  // 8000 and 16000, holding 8000, 8000 and 4000 clients. Each child keeps one end of its socket
  // pair as its control socket and never returns from RunSimulator; the parent keeps the other
  // end.
  bool Start(const TFleetOptions& base, int clients) {
    for (int first = 0; first < clients; first += kClientsPerProcess) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
      TFleetOptions options = base;
      options.FirstClient = first;
      options.Clients = std::min(kClientsPerProcess, clients - first);
      const pid_t pid = fork();
      if (pid == 0) {
        close(pair[0]);
        RunSimulator(pair[1], options);
      }
      close(pair[1]);
      processes_.push_back({pid, pair[0]});
    }
    return true;
  }

  // Each child in turn is told to quit, its socket is closed and the process is reaped, so no
  // child outlives the fleet.
  ~TFleet() {
    for (const auto& p : processes_) {
      WriteAll(p.Control, &kQuitCommand, 1);
      close(p.Control);
      waitpid(p.Pid, nullptr, 0);
    }
  }

  // The fleet's counts summed, and its ready clients per node port.
  TFleetCounts Status(std::map<int, int>* byPort = nullptr) {
    // Asks every process for its status; a process that fails to reply is skipped, so the sum then
    // covers only those that answered. Counters add up, the Last* times take the latest, and
    // FirstPushNs takes the earliest nonzero one, zero meaning no push yet. Ready clients per port
    // are summed too, since one node's clients are spread over several processes.
    TFleetCounts sum;
    for (const auto& p : processes_) {
      TStatus s;
      if (!Send(p, kStatus) || !ReadAll(p.Control, &s, sizeof s)) continue;
      const TFleetCounts& c = s.Counts;
      sum.Ready += c.Ready;
      sum.Connected += c.Connected;
      sum.ProbesOwed += c.ProbesOwed;
      sum.Attempts += c.Attempts;
      sum.FailedAttempts += c.FailedAttempts;
      sum.Losses += c.Losses;
      sum.TasksAnswered += c.TasksAnswered;
      sum.StatementsAcknowledged += c.StatementsAcknowledged;
      sum.StatementsRefused += c.StatementsRefused;
      sum.TagsRefused += c.TagsRefused;
      sum.TasksUnanswered += c.TasksUnanswered;
      sum.InstallationWrites += c.InstallationWrites;
      sum.LoginLogInserts += c.LoginLogInserts;
      sum.HeartbeatsUnanswered += c.HeartbeatsUnanswered;
      sum.PushesReceived += c.PushesReceived;
      sum.LastReadyNs = std::max(sum.LastReadyNs, c.LastReadyNs);
      sum.LastProbeNs = std::max(sum.LastProbeNs, c.LastProbeNs);
      sum.LastPushNs = std::max(sum.LastPushNs, c.LastPushNs);
      if (c.FirstPushNs != 0 && (sum.FirstPushNs == 0 || c.FirstPushNs < sum.FirstPushNs)) {
        sum.FirstPushNs = c.FirstPushNs;
      }
      for (int k = 0; k < kMaxPorts && byPort; ++k) {
        if (s.Ports[k] != 0) (*byPort)[s.Ports[k]] += s.Ready[k];
      }
    }
    return sum;
  }

  // Gathers every process's samples into one vector. The children hand each sample out only once,
  // so a call also discards what was gathered so far, and Run uses this to start a measurement
  // afresh.
  std::vector<double> Samples(char command) {
    std::vector<double> all;
    for (const auto& p : processes_) {
      std::size_t count = 0;
      if (!Send(p, command) || !ReadAll(p.Control, &count, sizeof count)) continue;
      std::vector<double> samples(count);
      ReadAll(p.Control, samples.data(), count * sizeof(double));
      all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
  }

  // For commands that get no reply (kArmPush, kProbe).
  void Broadcast(char command) {
    for (const auto& p : processes_) Send(p, command);
  }

  // Polls the status until `done` holds of it or `limit` passes.
  template <typename TDone>
  bool WaitFor(TDone done, std::chrono::seconds limit, TFleetCounts& last) {
    // The status is read every 100 ms; `last` keeps the final reading, also when the limit passes,
    // so callers can print it.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      last = Status();
      if (done(last)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  struct TProcess {
    pid_t Pid;
    int Control;
  };
  // A static member with an address, so it can be passed to WriteAll.
  static constexpr char kQuitCommand = kQuit;

  static bool Send(const TProcess& p, char command) { return WriteAll(p.Control, &command, 1); }

  std::vector<TProcess> processes_;
};

// ---- The cluster ----

long RssKiB(pid_t pid) {
  // Resident memory in KiB from /proc, or 0 if the process or its VmRSS line is gone.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks after "VmRSS:" and stops at the " kB" unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Returns the first column of the first row as text, or "?" on an error or an empty result, so
// callers compare strings.
std::string Value(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  std::string value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                                                                               : std::string("?");
  PQclear(r);
  return value;
}

// Waits until the node list holds `count` nodes seen within the last two seconds.
bool WaitForNodes(const std::string& url, int count) {
  // Up to 200 tries 100 ms apart, about 20 s in all. Each try opens a new connection, so a server
  // that is still starting only costs tries.
  for (int i = 0; i < 200; ++i) {
    PGconn* conn = PQconnectdb(url.c_str());
    const std::string live =
        Value(conn, "select count(*) from ferrolin_nodes where last_seen > now() - interval '2 s'");
    PQfinish(conn);
    // A "?" from a failed query never equals a count, so it only leads to another try.
    if (live == std::to_string(count)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

double Seconds(std::int64_t fromNs, std::int64_t toNs) {
  return static_cast<double>(toNs - fromNs) / 1e9;
}

// PrintSignIns below calls it before its definition.
void PrintLatency(const char* what, std::vector<double> samples);

// A sign-in's latency and its parts.
void PrintSignIns(const char* what, TFleet& fleet) {
  // Four separate gatherings, each emptying its own buffer in every child.
  PrintLatency(what, fleet.Samples(kSignIns));
  PrintLatency("  addressing and channel", fleet.Samples(kConnectPhase));
  PrintLatency("  four tags", fleet.Samples(kTagPhase));
  PrintLatency("  statements", fleet.Samples(kStatementPhase));
}

// Samples are in microseconds and are printed in milliseconds.
void PrintLatency(const char* what, std::vector<double> samples) {
  if (samples.empty()) {
    std::cout << "  " << what << ": no samples\n";
    return;
  }
  std::cout << "  " << what << ": p50 " << Percentile(samples, 50) / 1000.0 << " ms, p99 "
            << Percentile(samples, 99) / 1000.0 << " ms, max "
            << *std::max_element(samples.begin(), samples.end()) / 1000.0 << " ms ("
            << samples.size() << " samples)\n";
}

// Node 0 is A; with at most kMaxPorts nodes, the letters run to H.
char Letter(std::size_t node) {
  return static_cast<char>('A' + node);
}

// "A 2000 / B 2000 / C 0": the ready clients of each node.
std::string Holdings(const std::vector<std::unique_ptr<testing::TNodeProcess>>& nodes,
                     std::map<int, int>& byPort) {
  // byPort is taken by non-const reference because operator[] inserts a zero for a node with no
  // ready clients.
  std::string text;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    text += (i ? " / " : "") + std::string(1, Letter(i)) + " " +
            std::to_string(byPort[nodes[i]->MessagePort]);
  }
  return text;
}

int Run(const TOptions& options) {
  // The main process's limit, which is also the base of each node's per-address cap below.
  const int limit = RaiseDescriptorLimit();
  std::cout << "FleetBench: " << options.Clients << " clients on " << options.Nodes
            << " nodes and one PostgreSQL"
            << " server; heartbeat every " << options.HeartbeatMs << " ms; statements "
            << (options.StatementsOnReconnect ? "after every reconnect" : "at first sign-in only")
            << "; descriptor limit " << limit << " per process; "
            << std::thread::hardware_concurrency() << " cores"
            << (options.SqlWorkers > 0 ? "; sql_workers " + std::to_string(options.SqlWorkers) : "")
            << "\n";
  if (!testing::TPostgresServer::Available()) {
    std::cerr << "no PostgreSQL server programs\n";
    return 1;
  }
  testing::TPostgresServer server;
  server.Durable = options.Durable;
  if (!server.Start()) {
    std::cerr << server.Error() << "\n";
    return 1;
  }
  std::vector<std::unique_ptr<testing::TNodeProcess>> nodes;
  // What a survivor may have to hold.
  const int perNode = options.Clients / (options.Nodes - 1) + 100;
  for (int i = 0; i < options.Nodes; ++i) {
    auto node = std::make_unique<testing::TNodeProcess>();
    std::ofstream conf(node->DataDir + "/ferrolin-node.conf");
    // The per-address cap is the smaller of a quarter of the descriptor limit and perNode; with a
    // limit of 65536 and the default fleet, min(16384, 2350) = 2350.
    conf << "root_node_id = root\n"
         << "max_connections_per_address = " << std::min(limit / 4, perNode) << "\n";
    if (options.SqlWorkers > 0) conf << "sql_workers = " << options.SqlWorkers << "\n";
    conf.close();
    // All the nodes use the same database server.
    node->ExtraArgs = {"--database", server.Url()};
    if (!node->Start()) {
      std::cerr << "a node did not start\n";
      return 1;
    }
    nodes.push_back(std::move(node));
  }
  if (!WaitForNodes(server.Url(), options.Nodes)) {
    std::cerr << "the nodes did not all register\n";
    return 1;
  }
  // A short pause before the baseline memory readings that the per-session figures subtract.
  std::this_thread::sleep_for(300ms);
  std::vector<long> baseKiB;
  for (const auto& node : nodes) baseKiB.push_back(RssKiB(node->Pid()));
  // The root is the first node and the one killed is the last, so the root never dies in the
  // storm.
  testing::TNodeProcess& root = *nodes.front();
  testing::TNodeProcess& victim = *nodes.back();
  const char victimName = Letter(nodes.size() - 1);

  TFleetOptions base;
  // Clients only ever address through the root, which spreads them over the nodes.
  base.RootAddressingPort = root.AddressingPort;
  base.Password = testing::kAdminPassword;
  base.ClientsPerAddress = options.ClientsPerAddress;
  base.HeartbeatInterval = std::chrono::milliseconds(options.HeartbeatMs);
  base.StatementsOnReconnect = options.StatementsOnReconnect;
  // The fleet starts over a few seconds, as a fleet's machines do not all start at once.
  base.StartWindow = std::chrono::milliseconds(std::max(2'000, options.Clients / 2));
  TFleet fleet;
  // Taken before the fork, so the ramp time includes starting the simulator processes.
  const std::int64_t rampStart = TFleetSimulator::NowNs();
  fleet.Start(base, options.Clients);
  TFleetCounts counts;
  const auto all = [&](const TFleetCounts& c) { return c.Ready == options.Clients; };
  // The limit grows with the fleet: 4500 clients give 20 + 90 = 110 s.
  if (!fleet.WaitFor(all, std::chrono::seconds(20 + options.Clients / 50), counts)) {
    std::cerr << "only " << counts.Ready << " of " << options.Clients
              << " clients got ready; connected " << counts.Connected << ", attempts "
              << counts.Attempts << " (" << counts.FailedAttempts << " failed), tasks answered "
              << counts.TasksAnswered << ", unanswered " << counts.TasksUnanswered
              << ", statements refused " << counts.StatementsRefused << ", tags refused "
              << counts.TagsRefused << "\n";
    return 1;
  }
  std::cout << "\n1. " << options.Clients << " clients ready within "
            << Seconds(rampStart, counts.LastReadyNs) << " s (start spread over "
            << base.StartWindow.count() / 1000.0 << " s); " << counts.StatementsAcknowledged
            << " statements acknowledged, " << counts.StatementsRefused << " refused, "
            << counts.TasksUnanswered << " tasks unanswered, " << counts.FailedAttempts
            << " failed attempts\n";
  PrintSignIns("sign-in (addressing to recorded)", fleet);
  std::map<int, int> byPort;
  // Only the per-port map is wanted from this reading.
  fleet.Status(&byPort);
  int largest = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const int sessions = byPort[nodes[i]->MessagePort];
    largest = std::max(largest, sessions);
    // Growth since the baseline, divided over the node's sessions; a node holding none prints 0.
    const long grown = RssKiB(nodes[i]->Pid()) - baseKiB[i];
    std::cout << "  node " << Letter(i) << ": " << sessions << " clients, "
              << (sessions ? grown * 1024.0 / sessions : 0) << " bytes per session\n";
  }
  std::cout << "  the root's spreading: the largest node holds "
            << 100.0 * largest / options.Clients << " %\n";
  // Drops the beats gathered during the ramp; the wait that follows is one interval plus a second,
  // long enough for each ready client's next beat to fall within it.
  fleet.Samples(kBeats);
  std::this_thread::sleep_for(std::chrono::milliseconds(options.HeartbeatMs + 1000));
  PrintLatency("heartbeat answer", fleet.Samples(kBeats));

  // Zeroes the push counters in every child so that only this push is counted; the pause lets the
  // children take the command before the push starts.
  fleet.Broadcast(kArmPush);
  std::this_thread::sleep_for(100ms);
  const std::int64_t pushStart = TFleetSimulator::NowNs();
  root.Push({"--title", "运价更新", "--title-url", "http://127.0.0.1/", "--nr", "fleet", "--nr-url",
             "http://127.0.0.1/"});
  const bool delivered = fleet.WaitFor(
      [&](const TFleetCounts& c) { return c.PushesReceived >= options.Clients; }, 60s, counts);
  std::cout << "  push to all through node A: " << counts.PushesReceived << " delivered, the last "
            << Seconds(pushStart, counts.LastPushNs) * 1000 << " ms after the push program "
            << "started" << (delivered ? "" : " (NOT all delivered)") << "\n";

  // 2. The storm.
  const int onVictim = byPort[victim.MessagePort];
  // Counters before the kill, subtracted from those after it for the storm's figures.
  const TFleetCounts before = fleet.Status();
  // Empties every sample buffer so that the storm's latencies cover only the time after the kill.
  for (char samples : {kSignIns, kBeats, kConnectPhase, kTagPhase, kStatementPhase}) {
    fleet.Samples(samples);
  }
  const std::int64_t killed = TFleetSimulator::NowNs();
  victim.Kill();
  const bool rejoined = fleet.WaitFor(
      [&](const TFleetCounts& c) { return c.Ready == options.Clients && c.LastReadyNs > killed; },
      180s, counts);
  std::map<int, int> afterPorts;
  const TFleetCounts after = fleet.Status(&afterPorts);
  // Measured to the latest ready time even when not all clients rejoined.
  const double storm = Seconds(killed, after.LastReadyNs);
  std::cout << "\n2. node " << victimName << " killed with " << onVictim
            << " clients: " << (rejoined ? "all ready elsewhere after " : "NOT all back; ready: ")
            << (rejoined ? storm : after.Ready) << (rejoined ? " s" : "") << "\n";
  std::cout << "  now " << Holdings(nodes, afterPorts)
            << "; left behind: " << options.Clients - after.Ready << "\n";
  PrintSignIns("sign-in during the storm", fleet);
  PrintLatency("heartbeat answer during the storm (all clients)", fleet.Samples(kBeats));
  const std::int64_t statements = after.StatementsAcknowledged - before.StatementsAcknowledged;
  // Statements per second over the length of the storm.
  std::cout << "  statements acknowledged: " << statements << " (" << statements / storm
            << "/s); refused " << after.StatementsRefused - before.StatementsRefused
            << ", tags refused " << after.TagsRefused - before.TagsRefused << ", tasks unanswered "
            << after.TasksUnanswered - before.TasksUnanswered << ", failed attempts "
            << after.FailedAttempts - before.FailedAttempts << "\n";
  {
    PGconn* conn = PQconnectdb(server.Url().c_str());
    // With statements after every reconnect, each sign-in after the first updates its row and adds
    // one to login_count, so rows at 2 or more are rows rewritten since their insert; the figure
    // is printed beside the victim's client count.
    const std::string renewed = Value(conn,
                                      "select count(*) from Table_installation where zxf='在线' "
                                      "and login_count >= 2");
    const std::string online =
        Value(conn, "select count(*) from Table_installation where zxf='在线'");
    // Each insert sets login_count to 1 and each update adds 1, so the sum counts the installation
    // writes that reached the database, printed beside the acknowledged ones; each login-log row
    // is likewise one insert.
    const std::string writes = Value(conn, "select sum(login_count) from Table_installation");
    const std::string logs = Value(conn, "select count(*) from Table_loginlog");
    PQfinish(conn);
    std::cout << "  rows \"在线\": " << online << " of " << options.Clients
              << "; renewed since the kill: " << renewed << " (clients of node " << victimName
              << ": " << onVictim << ")\n  installation writes in the database " << writes
              << ", acknowledged " << after.InstallationWrites << "; login-log rows " << logs
              << ", acknowledged " << after.LoginLogInserts << "\n";
  }

  // 3. Node C back.
  const std::int64_t restart = TFleetSimulator::NowNs();
  // The restarted node counts as back only once all the nodes are seen in the node list again.
  const bool back = victim.Start() && WaitForNodes(server.Url(), options.Nodes);
  if (!back) {
    // When it is not back, prints the last line of its log.
    std::ifstream log(victim.LogFile);
    std::string line, last;
    while (std::getline(log, line)) last = line;
    std::cout << "  (its log's last line: " << last << ")\n";
  }
  std::cout << "\n3. node " << victimName << " " << (back ? "back" : "NOT back") << " after "
            << Seconds(restart, TFleetSimulator::NowNs()) << " s";
  // A fixed pause before reading where the clients are.
  std::this_thread::sleep_for(5s);
  std::map<int, int> backPorts;
  fleet.Status(&backPorts);
  std::cout << "; 5 s later " << Holdings(nodes, backPorts)
            << " (connected clients stay where they are; only new connections go to " << victimName
            << ")\n";

  // 4. The database restarted under the fleet.
  const std::int64_t dbStop = TFleetSimulator::NowNs();
  // The restart's length runs from before Stop to after Start.
  server.Stop();
  const bool dbBack = server.Start();
  const std::int64_t dbUp = TFleetSimulator::NowNs();
  // Every client then owes one query, and ProbesOwed counts those not yet answered, so zero means
  // every client has run a query on the restarted server.
  fleet.Broadcast(kProbe);
  const bool probed =
      fleet.WaitFor([](const TFleetCounts& c) { return c.ProbesOwed == 0; }, 180s, counts);
  std::cout << "\n4. PostgreSQL restarted (" << (dbBack ? "" : "NOT ") << "up again after "
            << Seconds(dbStop, dbUp) << " s): "
            << (probed ? "every client's query answered " : "NOT every client answered; ")
            << Seconds(dbUp, counts.LastProbeNs) << " s after it was up; "
            << options.Clients - counts.Ready << " clients not ready\n";
  for (auto& node : nodes) node->Stop();
  return 0;
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  // Control-socket writes use write(), which would raise SIGPIPE on a socket whose child has
  // exited; with the signal ignored, they fail with EPIPE instead. The children inherit this
  // setting through fork.
  signal(SIGPIPE, SIG_IGN);
  ferrolin::TOptions options;
  if (!ferrolin::ParseOptions(argc, argv, options)) {
    std::cerr << "usage: FleetBench [--clients N] [--nodes N] [--heartbeat-ms MS] "
                 "[--statements-on-reconnect 0|1] [--clients-per-address N] [--durable 0|1] "
                 "[--sql-workers N]\n";
    // Exit status 2 for a bad command line, 1 for a failed run.
    return 2;
  }
  return ferrolin::Run(options);
}
