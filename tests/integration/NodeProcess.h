// Test helpers around a real ferrolin-node: a child process on free loopback ports with a temporary
// data folder, and a raw peer that speaks packets over a blocking socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PacketFraming.h"
#include "middleware/formats/Recordset.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin::testing {

// A loopback port nobody listens on right now.
int FreePort();

class TNodeProcess {
 public:
  // Makes a fresh data folder; does not start.
  TNodeProcess();
  ~TNodeProcess();

  // Starts the node and waits until it serves; the first start fills in the ports. False when it
  // does not come up.
  bool Start();
  // Starts the node without waiting for it to serve; false when it cannot be started.
  bool Launch();
  // SIGTERM and wait; ports and data stay for a later Start().
  void Stop();
  // SIGTERM; true when the node has ended within `limit` (else it is killed). Its exit status
  // (128 + signal when a signal ended it) in ExitStatus.
  bool StopWithin(std::chrono::milliseconds limit);
  int ExitStatus = -1;
  // SIGKILL: an abrupt end.
  void Kill();
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Runs `ferrolin-node push <args> --data .. --task-port ..`; returns the exit code, output in
  // `out`.
  int Push(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // The rows of `sql` on the node's database (column name -> value as text), read beside the
  // running node.
  std::vector<std::map<std::string, std::string>> QueryDatabase(const std::string& sql) const;
  // Writes the node's settings file (before Start()).
  void WriteSettings(const std::string& text) const;
  // The operator id and password the node made at its first start (empty before).
  std::pair<std::string, std::string> OperatorCredentials() const;
  // Runs `ferrolin-node publish --data .. --version <version> <file>`; the exit code.
  // With `signKey`, the list is signed with that release key.
  int Publish(const std::string& version, const std::string& file, std::string* out = nullptr,
              const std::string& signKey = {}) const;

  int AddressingPort = 0, TaskPort = 0, MessagePort = 0;
  std::string DataDir;
  // More options for the node (not for push), such as --database URL.
  std::vector<std::string> ExtraArgs;
  // The node's descriptor limit (soft and hard) when positive; else what it inherits.
  int DescriptorLimit = 0;
  std::string LogFile;  // the node's stderr

  std::vector<std::string> PortArgs() const;
  // The node's peak resident memory (VmHWM) in KiB since the last ResetPeakMemory(), -1 when the
  // node does not run.
  std::int64_t PeakMemoryKiB() const;
  void ResetPeakMemory() const;
  // The node's log when a sanitizer build of it reported there, else empty.
  std::string SanitizerReport() const;

 private:
  pid_t pid_ = -1;
};

// The records of a query's answer (QueryDataset: its gzip-packed ADO XML dataset); null when the
// answer carries none that reads.
std::unique_ptr<TRecordset> AnswerRecords(TKvParcel& answer);

// AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer shadows every allocation,
// so a sanitizer build's resident size says nothing about what the node holds: such builds check
// everything but the memory figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryIsMeaningful = false;
#else
inline constexpr bool kMemoryIsMeaningful = true;
#endif
#else
inline constexpr bool kMemoryIsMeaningful = true;
#endif

// Runs a program and collects its stdout+stderr; returns the exit code (-1 when it could not
// start).
int RunProgram(const std::vector<std::string>& argv, std::string* out);

// What Prometheus's checker (`promtool check metrics`) says of exposition `text`: empty when it
// passes; nothing when promtool (Debian's prometheus package) is not installed.
std::optional<std::string> PromtoolProblems(const std::string& text);

class TRawPeer {
 public:
  explicit TRawPeer(TPacketLimits limits = kMessageChannelLimits) : cutter_(limits) {}
  ~TRawPeer();
  // Connects to loopback `port`, from the loopback address `from` when given.
  bool Connect(int port, const char* from = nullptr);
  bool SendBytes(const std::string& bytes);
  bool SendParcel(TKvParcel& parcel);
  // Shuts down the sending side only; answers can still be read.
  void ShutdownSending();
  // Next packet's image into `parcel` (keyed with `key`); false on time-out, close or bad framing.
  bool Receive(TKvParcel& parcel, const std::string& key,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the node closed the connection within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();

 private:
  int fd_ = -1;
  TPacketCutter cutter_;
};

// Settings for benchmarks that run many SQL tasks on one session: far past a client's budget.
inline constexpr const char* kBenchSqlBudget =
    "sql_tasks_per_minute = 1000000\nsql_rows_per_minute = 1000000\n";
inline constexpr const char* kTransferKey = kClientTransferKey;
inline constexpr const char* kAdminPassword = kClientPassword;

// Points `c` at `node` by address, as root and user node "china", signing in as "admin".
inline void PointAtNode(TUserConnection& c, const TNodeProcess& node) {
  c.SetTransferKey(kTransferKey);
  c.SetRootNodeId("china");
  c.SetRootNodeAddress("127.0.0.1");
  c.SetRootNodeAddressingPort(node.AddressingPort);
  c.SetUserNodeId("china");
  c.SetUserNodeAddress("127.0.0.1");
  c.SetUserNodeMsgPort(node.MessagePort);
  c.SetUserNodeTaskPort(node.TaskPort);
  c.SetUserId("admin");
  c.SetUserPassword(kAdminPassword);
}

}  // namespace ferrolin::testing
