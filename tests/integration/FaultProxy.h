// A loopback relay between a client and one port of a real node that misbehaves on request, as a
// bad network or a node in trouble would: it drops connections some time after they were made,
// answers garbage or refusals instead of the node's answers, swallows answers, delays the answers
// of one task or holds them back until released, or freezes as a stopped node does. Each fault is
// one TFault value; a test points the client at Port() instead of the node's port.
//
// It cuts the packets that pass (decimal length, carriage return, image) and keeps the requests'
// images, so a test can tell what the client asked for.
//
// Thread contract: any thread; the relays run on threads of their own until destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "middleware/formats/KvParcel.h"
#include "middleware/protocol/ClientDefaults.h"
#include "tests/integration/LoopbackListener.h"

namespace ferrolin::testing {

struct TFault {
  // The first DropConnections connections are closed DropAfter after they were made.
  int DropConnections = 0;
  std::chrono::milliseconds DropAfter{0};
  // The next GarbageAnswers answers are replaced by a packet whose image is no parcel, the next
  // RefusedAnswers after them by a refusal ("ProcessResult" False).
  int GarbageAnswers = 0;
  int RefusedAnswers = 0;
  // Answers are swallowed: the node seems to take requests and never answer.
  bool Mute = false;
  // Answers to requests with this "TaskId" reach the client SlowBy late.
  int SlowTaskId = 0;
  std::chrono::milliseconds SlowBy{0};
  // Answers to requests with this "TaskId" are held back until a fault that holds none is set:
  // the node has done the work, and its client provably waits for the answer meanwhile.
  int HoldTaskId = 0;
  // As a stopped node: requests are taken (and counted) but reach the node only when the freeze
  // ends, and nothing comes back meanwhile.
  bool Freeze = false;
};

class TFaultProxy {
 public:
  // Relays to loopback `nodePort`; requests are read with `key` (the connection's transfer key).
  // Listens on a free port, or on `port` (where an earlier proxy listened) when given.
  explicit TFaultProxy(int nodePort, std::string key = kClientTransferKey, int port = 0);
  ~TFaultProxy();
  TFaultProxy(const TFaultProxy&) = delete;
  TFaultProxy& operator=(const TFaultProxy&) = delete;

  int Port() const { return listener_.Port(); }
  // Takes effect at once, also on the connections already relayed (DropConnections counts the
  // connections made from now on).
  void SetFault(const TFault& fault);

  // How many requests so far were parcels that `match` accepts.
  int CountRequests(const std::function<bool(TKvParcel& request)>& match) const;
  // How many requests so far carried "TaskId" `taskId`.
  int CountTasks(int taskId) const;
  // Waits until `count` requests carried "TaskId" `taskId`; false after `limit`.
  bool WaitForTasks(int taskId, int count, std::chrono::milliseconds limit) const;
  // Waits until the node has answered `count` requests with "TaskId" `taskId` (whatever the fault
  // then makes of the answers); false after `limit`.
  bool WaitForAnswers(int taskId, int count, std::chrono::milliseconds limit) const;
  // Waits until `count` connections each have an answer held back (HoldTaskId); false after
  // `limit`. A connection that closes no longer counts.
  bool WaitForHeld(int count, std::chrono::milliseconds limit) const;
  int Connections() const { return connections_; }

 private:
  struct TRelay;
  void AcceptLoop();
  void Relay(TRelay& relay);
  // What the client gets for an answer of the node to task `taskId` (empty: nothing, for now).
  std::string Answer(const std::string& packet, int taskId, const TFault& fault,
                     std::chrono::steady_clock::time_point& due);
  TFault CurrentFault() const;
  int CountLocked(const std::function<bool(TKvParcel& request)>& match) const;
  void SetHolding(TRelay& relay, bool holding);

  const int node_port_;
  const std::string key_;
  TLoopbackListener listener_;
  const int stop_fd_;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable requests_changed_;
  TFault fault_;
  int drops_left_ = 0;
  std::vector<std::string> requests_;
  std::vector<int> answered_;  // the task id of each answer the node gave
  std::vector<std::unique_ptr<TRelay>> relays_;
  std::atomic<int> connections_ = 0;
  std::thread accept_thread_;
};

}  // namespace ferrolin::testing
