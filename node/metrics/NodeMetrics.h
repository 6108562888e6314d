// TNodeMetrics: what ferrolin-node counts while it serves, one set per process (NodeMetrics()).
// The serving code moves them as things happen; what a node can read from its state when scraped
// (sessions, connections, queues) it writes itself at scrape time (TNode::WriteMetrics).
//
// Label values are the node's own words (results, reasons, port names, task ids that have a
// handler), never a peer's address or computer code.
//
// It also keeps the province each computer code's client recorded (in its installation row, as
// the clients' own statements write and read it), so that sessions can be counted by province:
// at most kMaxProvinceBook codes, learnt again from the next sign-in when forgotten.
//
// Thread contract: any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "node/core/ConnectionTable.h"
#include "node/core/NodeProtocol.h"
#include "node/core/TaskHandler.h"
#include "node/metrics/Metrics.h"

namespace ferrolin {

struct TSqlResultSet;

// Why a request was refused before its work began.
enum class TRefusal { Allowlist, Caps, Rights, Throttle };
enum class TSignInResult { Ok, Failed, Throttled };
// The ports a node serves, in the order of TNode's port kinds.
enum class TMetricsPort { Addressing, Task, Message, Metrics };

class TNodeMetrics {
 public:
  using TClock = std::chrono::steady_clock;

  TNodeMetrics();

  // A throttled sign-in is also a refusal for throttle.
  void SignIn(TSignInResult result);
  void Refuse(TRefusal reason);
  // A task that a handler ran, from `began` until now. Of the clients' statements, the upgrade
  // window's log rows are counted by result, and the versions it records by version.
  void Task(const TTaskRequest& run, bool succeeded, TClock::time_point began);
  // A notice queued on `connections` connections, from `began` until now.
  void Push(std::size_t connections, TClock::time_point began);
  TCounter& ReceivedBytes(TMetricsPort port) { return *received_[static_cast<int>(port)]; }
  TCounter& SentBytes(TMetricsPort port) { return *sent_[static_cast<int>(port)]; }
  TGauge& WorkersBusy() { return workersBusy_; }
  // The database link failed (not a client's statement): unreachable, lost, or an I/O error.
  void DatabaseError();
  // The rows a client's query read: where they hold computer_code and pro, what each computer's
  // client recorded as its province.
  void NoteProvinces(const TSqlResultSet& rows);
  // The province recorded for `computerCode`, when one is known.
  std::optional<std::string> ProvinceOf(const std::string& computerCode) const;

  void Write(TMetricsWriter& writer) const;

 private:
  void CountUpgradeStatement(const std::string& sql);
  void NoteProvince(const std::string& computerCode, const std::string& province);

  static constexpr int kPorts = 4;

  TCounterFamily signIns_{
      "ferrolin_node_sign_ins_total", "Sign-ins on the message port by result.", {"result"}};
  TCounterFamily refusals_{"ferrolin_node_refusals_total",
                           "Requests refused before their work began, by reason.",
                           {"reason"}};
  TCounterFamily tasks_{"ferrolin_node_tasks_total",
                        "Tasks run by their handlers, by task id and outcome.",
                        {"task", "outcome"}};
  THistogramFamily taskSeconds_{"ferrolin_node_task_duration_seconds",
                                "Time from admitting a task to its answer, by task id.",
                                {"task"}};
  TCounterFamily fileBlocks_{
      "ferrolin_node_file_blocks_total", "File blocks served from the file area.", {}};
  TCounterFamily upgradeRows_{"ferrolin_node_upgrade_rows_total",
                              "Upgrade log rows the clients wrote, by result.",
                              {"result"}};
  TCounterFamily upgradedVersions_{"ferrolin_node_upgraded_versions_total",
                                   "Upgrades the clients recorded, by the version they reached.",
                                   {"version"}};
  TCounterFamily pushes_{
      "ferrolin_node_pushes_total", "Notices pushed to this node's clients.", {}};
  TCounterFamily deliveries_{
      "ferrolin_node_push_deliveries_total", "Connections a pushed notice was queued on.", {}};
  THistogramFamily pushSeconds_{"ferrolin_node_push_fanout_seconds",
                                "Time to queue one notice on every connection it goes to.",
                                {}};
  TCounterFamily receivedBytes_{
      "ferrolin_node_received_bytes_total", "Bytes received, by port.", {"port"}};
  TCounterFamily sentBytes_{"ferrolin_node_sent_bytes_total", "Bytes sent, by port.", {"port"}};
  TCounterFamily databaseErrors_{"ferrolin_node_database_errors_total",
                                 "Failures of the database link (unreachable, lost, I/O).",
                                 {}};
  std::atomic<double> lastDatabaseError_{0};  // Unix time; 0 while there was none
  TGauge workersBusy_;
  TCounter* received_[kPorts];
  TCounter* sent_[kPorts];
  mutable std::mutex provincesMutex_;
  std::unordered_map<std::string, std::string> provinces_;  // by computer code
};

TNodeMetrics& NodeMetrics();

// The message sessions of `connections` by whether they showed credentials (signed in, or tagged
// by a property task), and those that did by the client version (role id) they gave: at most
// kMaxVersionSeries versions apart, the rest (and what cannot be a label value) as "other",
// connections that gave none as "unknown". The same sessions by the province that `metrics` knows
// for their string property (the computer code), bounded alike; "unknown" where none is known.
inline constexpr std::size_t kMaxVersionSeries = 32;
inline constexpr std::size_t kMaxProvinceSeries = 32;
inline constexpr std::size_t kMaxProvinceBook = 100000;
void WriteSessionMetrics(TMetricsWriter& writer, const TConnectionTable& connections,
                         const TNodeMetrics& metrics);

// The live connections of each node of the cluster, by its name (node_name): at most
// kMaxVersionSeries names apart, the rest as "other"; nodes that share a name are added up.
void WriteClusterLoads(TMetricsWriter& writer, const std::vector<TNodeLoad>& loads);

// Keeps a gauge one higher while it lives (a busy worker).
class TGaugeScope {
 public:
  explicit TGaugeScope(TGauge& gauge) : gauge_(gauge) { gauge_.Add(1); }
  ~TGaugeScope() { gauge_.Add(-1); }
  TGaugeScope(const TGaugeScope&) = delete;
  TGaugeScope& operator=(const TGaugeScope&) = delete;

 private:
  TGauge& gauge_;
};

}  // namespace ferrolin
