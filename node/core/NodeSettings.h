// TNodeSettings: what a ferrolin-node serves with, read from DIR/ferrolin-node.conf and the command
// line.
//
// The defaults are the values the client is built with, so a client connects to a fresh node out of
// the box. The file is optional; flags win over the file. File format (lines, '#' comments):
//
//   root_node_id = china          user_node_id = china
//   transfer_key = 5e21a9c04bf37  compress_mode = GZIP
//   listen = 127.0.0.1            addressing_port = 5880   task_port = 5881   message_port = 5882
//   public_address = 10.0.0.5     (the address clients are told; default: the listen address)
//   idle_timeout = 600            (seconds a message connection may stay silent)
//   task_idle_timeout = 120       (the same for task and addressing connections)
//   unsigned_idle_timeout = 15    (seconds a connection may stay silent before it has signed in,
//                                 been tagged by a property task or sent a whole task request)
//   max_connections_per_address = 1024   (connections from one IPv4 address or IPv6 /64; at most
//                                 a quarter of the node's descriptors)
//   unsigned_input_budget = 32    (MiB of unfinished packets that peers without a session may
//                                 hold together)
//   task_workers = 2              (threads that run task handlers)
//   packet_deadline = 30          (seconds a packet may take to arrive once begun)
//   sql_time_limit = 5            (seconds a client's SQL statement may run)
//   sql_workers = 2               (threads that run SQL tasks, apart from the task workers)
//   sql_tasks_per_minute = 120    (SQL tasks one client session may run in a minute)
//   sql_rows_per_minute = 600     (rows one client session may write in a minute)
//   client_statements = FILE      (example statements that replace the built-in list of what the
//                                 client credentials may run; relative to DIR)
//   client_literal_max = 1024     (bytes of a literal in a client's statement)
//   database = postgresql://user@host/db   (a PostgreSQL database shared by the nodes of a
//                                 cluster; default: DIR/ferrolin.sqlite, this node alone)
//   metrics = 127.0.0.1:9464      (the HTTP port for monitoring; a bare port listens on
//                                 loopback; default: off)
//   [users]                       (client credentials: what an installed client needs)
//   admin = 3A5E7C1B9D2F4068E1B7
//   [operators]                   (pushing and administration)
//   name = password
//
// Operators usually live in DIR/ferrolin-node.operator (same format, mode 0600), which the node
// makes with a random password at its first start and `ferrolin-node push` reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "middleware/protocol/ClientDefaults.h"

namespace ferrolin {

struct TNodeSettings {
  std::string DataDir = ".";
  std::string ListenAddress = "127.0.0.1";
  std::string AdvertisedAddress;  // empty: derived from ListenAddress
  int AddressingPort = kAddressingPort;
  int TaskPort = kTaskPort;
  int MessagePort = kMessagePort;
  std::string RootNodeId = kRootNodeId;
  std::string UserNodeId = kRootNodeId;
  std::string NodeName = "Ferrolin node";
  std::string TransferKey = kClientTransferKey;
  std::string CompressMode = "GZIP";
  int IdleTimeoutSeconds = 600;
  int TaskIdleTimeoutSeconds = 120;
  int UnsignedIdleTimeoutSeconds = 15;
  int MaxConnectionsPerAddress = 1024;
  int UnsignedInputBudgetMiB = 32;
  int TaskWorkers = 2;
  int PacketDeadlineSeconds = 30;
  int SqlTimeLimitSeconds = 5;
  int SqlWorkers = 2;
  int SqlTasksPerMinute = 120;
  int SqlRowsPerMinute = 600;
  // Empty: the built-in list of the desktop client's statements.
  std::string ClientStatementsFile;
  int ClientLiteralMax = 1024;
  // A PostgreSQL connection URL; empty: the embedded SQLite file.
  std::string Database;
  // The monitoring port (TMetricsEndpoint); -1: off.
  std::string MetricsAddress = "127.0.0.1";
  int MetricsPort = -1;
  // User id (compared without regard to case) -> password (exact).
  std::map<std::string, std::string> Users{{kClientUserId, kClientPassword}};
  std::map<std::string, std::string> Operators;

  // The address peers are told to use: the configured public address, else the listen address, or
  // loopback when listening on all interfaces.
  std::string PublicAddress() const;
  // The password of `userId`, if that user exists.
  std::optional<std::string> PasswordOf(const std::string& userId) const;
  std::optional<std::string> OperatorPasswordOf(const std::string& operatorId) const;
};

// The operators' file in the data folder.
std::string OperatorFilePath(const TNodeSettings& settings);

// Gives a node without operators one: "operator" with a random password, written to the
// operators' file (mode 0600). Returns an error text, or empty.
std::string EnsureOperator(TNodeSettings& settings);

// Reads the settings file text into `settings`. Returns an error text for the first bad line, or
// empty.
std::string ParseNodeSettingsFile(const std::string& text, TNodeSettings& settings);

// Applies --data first, then the settings file (--config FILE, which must be readable, else
// DIR/ferrolin-node.conf if there is one), then the other flags, which override the file. `args`
// excludes the program name and any subcommand. Unknown or malformed options give an error text;
// options that are not node options are returned in `rest` for the caller (push).
std::string LoadNodeSettings(const std::vector<std::string>& args, TNodeSettings& settings,
                             std::vector<std::string>* rest = nullptr);

}  // namespace ferrolin
