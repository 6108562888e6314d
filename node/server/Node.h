// TNode: ferrolin-node's server. One loop thread owns every socket: the root addressing port, the
// task port and the message port. Message-port requests (sign-in, heartbeat, address and balance
// queries) are answered on the loop; task requests go to a few worker threads, whose handlers may
// block (SQL, files), and their answers come back to the loop to be written. A task whose handler
// can run it without blocking (commands on PostgreSQL) runs on the loop instead. Silent
// connections are found by one idle wheel.
//
// A worker writes its answer itself when the whole answer fits the socket at once and the loop
// holds nothing for the connection (no queued output, no further input, no half-closed peer):
// a download then costs no hand-off back to the loop per block. The loop settles such a task at
// its next look at the connection.
//
// With a PostgreSQL database (settings' Database) the node is one of a cluster (TClusterLink): the
// root addressing spreads clients over the live nodes, and pushes reach every node's clients.
//
// Every size a peer chooses is capped before memory is spent on it: images on each port, input
// held while a task runs, output a peer leaves unread (a pushed notice is one buffer shared by
// every connection it goes to); a packet must complete within a deadline once begun. Peers without
// a session share one budget for their unfinished packets, one address (IPv6: its /64) holds a
// bounded share of the connections, and a connection that has not yet signed in, been tagged by a
// property task or sent a whole task request is closed after a few seconds of silence.
// Connection ids are random, so that no peer learns another's from its own.
//
// With a metrics port (settings' MetricsPort) the loop also serves TMetricsEndpoint: the counters
// of NodeMetrics() and what it reads from its state at each scrape.
//
// Thread contract: construct, Open() and Run() on one thread (Run() serves on it until Stop());
// Stop() and the TNodeServices operations from any other thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "middleware/formats/PacketFraming.h"
#include "node/cluster/ClusterLink.h"
#include "node/core/ConnectionTable.h"
#include "node/core/NodeLog.h"
#include "node/core/NodeServices.h"
#include "node/core/NodeSettings.h"
#include "node/core/PollLoop.h"
#include "node/core/SignInThrottle.h"
#include "node/metrics/MetricsEndpoint.h"
#include "node/server/IdleWheel.h"
#include "node/server/TaskDispatcher.h"

namespace ferrolin {

// Why a node cannot start; the program's exit status tells the service manager which it was.
enum class TStartFailure { None, DataFolder, Port, Other };

struct TStartError {
  TStartFailure Failure = TStartFailure::None;
  std::string Text;

  explicit operator bool() const { return Failure != TStartFailure::None; }
};

class TNode final : public TNodeServices {
 public:
  explicit TNode(TNodeSettings settings);
  ~TNode() override;
  TNode(const TNode&) = delete;
  TNode& operator=(const TNode&) = delete;

  // Makes the data folder when missing and checks that it is writable, makes the operator's
  // credentials when there are none, the task handlers, and binds the three ports (port 0 binds a
  // free one, read back with the Bound...Port() functions). Returns what failed, or no error.
  TStartError Open();
  // Serves until Stop().
  void Run();
  // Also interrupts running tasks, so that the workers can be joined within moments.
  void Stop();

  int BoundAddressingPort() const { return ports_[0]; }
  int BoundTaskPort() const { return ports_[1]; }
  int BoundMessagePort() const { return ports_[2]; }
  int BoundMetricsPort() const { return metrics_ ? metrics_->BoundPort() : -1; }

  // TNodeServices.
  const TNodeSettings& Settings() const override { return settings_; }
  TConnectionTable& Connections() override { return connections_; }
  int PushNotice(const TNotice& notice) override;
  TPollLoop* Loop() override { return &loop_; }

 private:
  enum class TPortKind { Addressing, Task, Message };
  struct TConn;
  // What the loop and a task's worker share about the task's connection, under its mutex.
  struct TTaskLink {
    std::mutex Mutex;
    bool Closed = false;      // the loop has closed the descriptor: it may name another socket
    bool LoopNeeded = false;  // the answer must go through the loop
    bool Answered = false;    // the worker has written the whole answer; not settled yet
  };
  struct TJob {
    std::uint64_t Key;
    std::string Image;
    std::string Peer;
    int Fd;
    std::shared_ptr<TTaskLink> Link;
  };

  static std::string PrepareDataFolder(const std::string& directory);
  std::string Listen(TPortKind kind, int port);
  void Accept(int listenFd, TPortKind kind);
  void OnEvents(std::uint64_t key, std::uint32_t events);
  void ReadInput(TConn& conn);
  void ProcessInput(TConn& conn);
  void SetPacketSince(TConn& conn, std::int64_t since);
  // Ends the connection's task when its worker answered it directly.
  void SettleTask(TConn& conn);
  // False when the worker has answered the task (now settled); otherwise true, and the answer
  // will come through the loop.
  bool KeepTaskForLoop(TConn& conn);
  void RefuseTaskPacket(TConn& conn, const char* code, const std::string& text);
  // Whether `more` bytes of input fit the shared budget of peers without a session (or the
  // connection's small allowance outside it).
  bool UnsignedInputFits(const TConn& conn, std::size_t more) const;
  // Counts what the connection's unfinished input holds in that budget.
  void CountUnsignedInput(TConn& conn);
  void RefuseOverBudget(TConn& conn);
  // The connection has shown itself a client: it gets its port's full idle timeout.
  void Prove(TConn& conn);
  std::int64_t NewConnectionId() const;
  // Runs the task on the loop when its handler can, else hands it to a worker.
  void StartTask(TConn& conn, std::string image);
  // Ends the connection's task with the answer (from the loop, or what a worker left to it).
  void AnswerThroughLoop(std::uint64_t key, std::shared_ptr<const std::string> packet);
  void HandleMessageRequest(TConn& conn, const std::string& image);
  void HandleAddressing(TConn& conn, const std::string& image);
  void Send(TConn& conn, std::string bytes);
  void Send(TConn& conn, std::shared_ptr<const std::string> bytes);
  void Flush(TConn& conn);
  void Close(std::uint64_t key, const std::string& reason);
  TConn* Find(std::uint64_t key);
  void Tick();
  void DropLatePackets(std::int64_t now);
  int DeliverNotice(const TNotice& notice);
  // The loop thread, for the metrics port.
  std::string OpenMetrics();
  void WriteMetrics(std::string& out);
  bool Ready() const;

  void WorkerLoop();
  // Bytes of `packet` the worker wrote itself (all of it: the task is answered).
  static std::size_t AnswerDirectly(const TJob& job, const std::string& packet);

  TNodeSettings settings_;
  TPollLoop loop_;
  TConnectionTable connections_;
  TIdleWheel wheel_;
  int listenFds_[3] = {-1, -1, -1};
  int ports_[3] = {0, 0, 0};
  bool listenersPaused_ = false;
  std::unordered_map<std::uint64_t, std::unique_ptr<TConn>> conns_;
  std::unordered_map<std::int64_t, std::uint64_t> byConnectionId_;
  // Connections with an unfinished packet, which the tick checks against the packet deadline
  // (checking every connection each second would stall the loop with tens of thousands).
  std::unordered_set<std::uint64_t> unfinished_;
  std::uint64_t nextKey_ = 1;
  // Connections per address group, and the most one group may hold.
  std::unordered_map<std::string, int> perAddress_;
  int addressCap_ = 0;
  int refusedOverCap_ = 0;  // since the last tick, which logs them
  std::size_t unsignedHeld_ = 0;
  int ticks_ = 0;

  TSignInThrottle throttle_;
  TTaskDispatcher dispatcher_;
  std::mutex jobsMutex_;
  std::condition_variable jobsReady_;
  std::deque<TJob> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::unique_ptr<TClusterLink> cluster_;
  std::unique_ptr<TMetricsEndpoint> metrics_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
};

}  // namespace ferrolin
