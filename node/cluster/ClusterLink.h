// TClusterLink: this node's part in a cluster, several nodes on one PostgreSQL database that serve
// as one.
//
// - Each node registers itself in ferrolin_nodes (address, ports, live connections, last seen by
//   the database's clock) and refreshes the row every second; a row not refreshed for
//   kLiveSeconds is a stopped node, and so is one whose connection to the database has ended
//   (a node that died); a node that stops cleanly deletes its row. The root
//   addressing sends each client to the next live node in turn (Choose).
// - A push is stored in ferrolin_push and its id sent with NOTIFY (a notice may exceed what a
//   NOTIFY carries); every node LISTENs and delivers the pushes newer than the last it saw, so a
//   node that lost the database for a while catches up once it is back.
// - Published files are kept in ferrolin_files; each node copies what is newer into its file area
//   (program first, version last, each written beside its name and renamed into place).
//
// Thread contract: Open() and Start() once, on the node's thread; the database work runs on the
// link's own thread; Choose() and Broadcast() from any thread; Stop() from the thread that
// started it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/core/NodeProtocol.h"
#include "node/core/NodeServices.h"
#include "node/core/NodeSettings.h"
#include "node/sql/PgConnection.h"

namespace ferrolin {

class TClusterLink {
 public:
  // Seconds after its last refresh that a node still counts as live.
  static constexpr int kLiveSeconds = 3;

  // Called on the link's thread with a notice pushed through another node.
  using TDeliver = std::function<void(const TNotice&)>;

  explicit TClusterLink(const TNodeSettings& settings);
  ~TClusterLink();
  TClusterLink(const TClusterLink&) = delete;
  TClusterLink& operator=(const TClusterLink&) = delete;

  // Connects, makes the cluster's tables and copies the published files. Returns an error text,
  // or empty.
  std::string Open();
  // Registers this node with the ports it serves on (`settings` as bound) and starts the link's
  // thread. `load` gives the live connection count, from the link's thread.
  void Start(const TNodeSettings& settings, std::function<int()> load, TDeliver deliver);
  // Deletes this node's row and ends the thread.
  void Stop();

  // The next live node in turn, or nothing while the list cannot be read.
  std::optional<TNodePlace> Choose();
  // Stores the notice for the other nodes and wakes them. Returns an error text, or empty.
  std::string Broadcast(const TNotice& notice);
  // The live nodes this one sees, itself included; 0 while the database cannot be read.
  std::size_t LiveNodes();
  // Each live node's name and live connections, as of the last refresh; none while the database
  // cannot be read.
  std::vector<TNodeLoad> Loads();

 private:
  void Loop();
  bool Reconnect();
  bool Register();
  bool RefreshMembers();
  bool DeliverNewPushes();
  bool CopyNewFiles();
  bool HandleNotifications();

  TNodeSettings settings_;
  std::string instance_;
  std::function<int()> load_;
  TDeliver deliver_;

  TPgConn conn_;  // the link thread's: LISTEN, registration, reading pushes and files
  std::int64_t last_push_ = 0;
  std::int64_t last_file_ = 0;
  bool files_behind_ = false;  // a published file could not be written yet

  std::mutex broadcast_mutex_;
  TPgConn broadcast_conn_;  // the push task's

  std::mutex members_mutex_;
  std::vector<TNodePlace> members_;
  std::vector<TNodeLoad> loads_;
  std::size_t turn_ = 0;

  int wake_ = -1;  // eventfd: Stop()
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Stores files for every node of the cluster on `url`, in this order (name below the file area,
// with '/', and content); the nodes copy them in the same order. Returns an error text, or empty.
std::string PublishToCluster(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace ferrolin
