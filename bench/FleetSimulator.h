// TFleetSimulator: many desktop clients driven by one thread, each a small state machine that does
// on the wire what the client does:
//  - asks the root's addressing port for its user node and opens the message channel there, which
//    the node opens with its connection notice;
//  - tags the channel on the task port (clear both properties, set the computer code and the
//    version), each task on a connection of its own, as the client's socket pool does for tasks
//    sent back to back;
//  - on its first sign-in records itself: the installation query and then its update or insert,
//    the login-log query and the insert when there is no row for today, the statements as the
//    client writes them, signed with the client credentials;
//  - keeps the channel alive with the client's heartbeat (an address query, since the client
//    never signs in on the channel) and takes pushed notices;
//  - when the channel is lost, connects again on the reconnector's next tick (a 5 s poll, each
//    client at its own phase) and tags the new channel; a failed first connect is repeated a
//    second later, as the client's worker is.
// Each client has a loopback source address of its own (127.0.0.2 on), as clients on the
// internet have, unless several are told to share one.
//
// Thread contract: one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "middleware/protocol/WireIds.h"

namespace ferrolin {

struct TFleetOptions {
  std::string RootAddress = "127.0.0.1";
  int RootAddressingPort = 0;
  std::string NodeId = "china";
  std::string UserId = "admin";
  std::string Password;
  std::string TransferKey = "5e21a9c04bf37";
  // Clients numbered FirstClient..FirstClient+Clients-1; client n is the computer "FLEET-n".
  int FirstClient = 0;
  int Clients = 0;
  // Clients sharing one source address; 1: each its own.
  int ClientsPerAddress = 1;
  // The first attempts start spread evenly over this window.
  std::chrono::milliseconds StartWindow{0};
  std::chrono::milliseconds FirstRetry{1000};
  std::chrono::milliseconds RetryInterval{5000};
  std::chrono::milliseconds HeartbeatInterval{140'000};
  // How long one exchange (a connect, an answer) may take before the attempt counts as failed.
  std::chrono::milliseconds ExchangeTimeout{30'000};
  // The client records itself on its first sign-in only; true: after every reconnect as well
  // (a fleet of clients that all start afresh).
  bool StatementsOnReconnect = false;
};

struct TFleetCounts {
  int Ready = 0;  // channel open, tagged, and recorded where that was due
  int Connected = 0;
  int ProbesOwed = 0;
  std::int64_t Attempts = 0;
  std::int64_t FailedAttempts = 0;
  std::int64_t Losses = 0;  // channels that went down under a ready client
  std::int64_t TasksAnswered = 0;
  std::int64_t StatementsAcknowledged = 0;
  std::int64_t StatementsRefused = 0;  // answered with a failure
  std::int64_t TagsRefused = 0;
  std::int64_t TasksUnanswered = 0;     // no connection, no answer in time, or a close
  std::int64_t InstallationWrites = 0;  // acknowledged inserts and updates of the rows
  std::int64_t LoginLogInserts = 0;     // acknowledged
  std::int64_t HeartbeatsUnanswered = 0;
  std::int64_t PushesReceived = 0;
  std::int64_t LastReadyNs = 0;  // steady clock of the latest client to become ready
  std::int64_t LastProbeNs = 0;  // of the latest probe to succeed
  std::int64_t FirstPushNs = 0;  // since ArmPush
  std::int64_t LastPushNs = 0;
};

class TFleetSimulator {
 public:
  explicit TFleetSimulator(TFleetOptions options);
  ~TFleetSimulator();
  TFleetSimulator(const TFleetSimulator&) = delete;
  TFleetSimulator& operator=(const TFleetSimulator&) = delete;

  // One round: waits at most `wait` for the sockets, then does what is due.
  void Poll(std::chrono::milliseconds wait);
  // Rounds until `done` holds or `limit` has passed; whether it held.
  template <typename TDone>
  bool RunUntil(TDone done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Poll(std::chrono::milliseconds(10));
    }
    return true;
  }

  TFleetCounts Counts() const;
  // Ready clients per message port of their node.
  std::map<int, int> ReadyByPort() const;
  // Microseconds from the start of an attempt to the client being ready, and from a heartbeat's
  // sending to its answer, since the last take.
  std::vector<double> TakeSignInSamples();
  std::vector<double> TakeHeartbeatSamples();
  // The parts of a sign-in, in microseconds: addressing and channel to its notice, the four tags,
  // the statements (when they ran).
  enum TPhase { kConnectPhase, kTagPhase, kStatementPhase, kPhases };
  std::vector<double> TakePhaseSamples(TPhase phase);
  // Forgets the push arrivals seen so far.
  void ArmPush();
  // Every ready client runs its installation query once more, again after each failure, until it
  // is answered: whether the database serves every session.
  void Probe();
  // The steady clock in nanoseconds, as Counts() gives its moments.
  static std::int64_t NowNs();

 private:
  struct TClient;
  enum class TTask;

  void Begin(TClient& c, std::int64_t now);
  void Fail(TClient& c, std::int64_t now);
  void TaskFailed(TClient& c, std::int64_t now);
  void Lose(TClient& c, std::int64_t now);
  void Due(TClient& c, std::int64_t now);
  void OnEvent(TClient& c, bool task, std::uint32_t events, std::int64_t now);
  void OnMessage(TClient& c, const std::string& image, std::int64_t now);
  void OnTaskAnswer(TClient& c, const std::string& image, std::int64_t now);
  void NextTask(TClient& c, std::int64_t now);
  void StartTask(TClient& c, TTask task, int port, std::int64_t now);
  void EndTags(TClient& c, std::int64_t now);
  void BecomeReady(TClient& c, std::int64_t now);
  std::string TaskPacket(const TClient& c, TTask task) const;
  // The task id a step sends; several steps share one.
  static TTaskId WireTaskOf(TTask task);
  int Open(TClient& c, bool task, int port);
  void CloseFd(TClient& c, bool task);
  bool Flush(TClient& c, bool task);
  bool Receive(TClient& c, bool task, std::vector<std::string>& images);

  TFleetOptions options_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<TClient>> clients_;
  TFleetCounts counts_;
  std::vector<double> sign_ins_, heartbeats_;
  std::vector<double> phases_[kPhases];
  std::int64_t next_scan_ = 0;
};

}  // namespace ferrolin
