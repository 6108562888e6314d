#include "node/cluster/ClusterLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "node/core/NodeLog.h"
#include "node/files/AtomicFile.h"
#include "node/files/FileArea.h"
#include "node/metrics/NodeMetrics.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = R"(
SET client_min_messages = warning;
BEGIN;
SELECT pg_advisory_xact_lock(5880);
CREATE TABLE IF NOT EXISTS ferrolin_nodes (
  instance TEXT PRIMARY KEY, node_id TEXT NOT NULL, address TEXT NOT NULL,
  addressing_port INTEGER NOT NULL, message_port INTEGER NOT NULL, task_port INTEGER NOT NULL,
  connections INTEGER NOT NULL DEFAULT 0, last_seen TIMESTAMPTZ NOT NULL DEFAULT now(),
  files_seq BIGINT NOT NULL DEFAULT 0);
ALTER TABLE ferrolin_nodes ADD COLUMN IF NOT EXISTS backend INTEGER;
CREATE TABLE IF NOT EXISTS ferrolin_push (
  id BIGSERIAL PRIMARY KEY, origin TEXT NOT NULL, response_id INTEGER NOT NULL,
  to_str_prop BYTEA, from_user BYTEA NOT NULL, title BYTEA NOT NULL, title_url BYTEA NOT NULL,
  nr BYTEA NOT NULL, nr_url BYTEA NOT NULL, created TIMESTAMPTZ NOT NULL DEFAULT now());
CREATE TABLE IF NOT EXISTS ferrolin_files (
  name TEXT PRIMARY KEY, content BYTEA NOT NULL, seq BIGSERIAL NOT NULL);
ALTER TABLE ferrolin_nodes ADD COLUMN IF NOT EXISTS name TEXT NOT NULL DEFAULT '';
REVOKE ALL ON ferrolin_nodes, ferrolin_push, ferrolin_files FROM PUBLIC;
COMMIT;
)";

// Pushes and files wake every node; so does a node that joins or leaves, for the others to refresh
// their lists at once.
constexpr const char* kListen =
    "LISTEN ferrolin_push; LISTEN ferrolin_files; LISTEN ferrolin_nodes";

// Pushes are read by every node within moments; older ones only take room.
constexpr const char* kPrunePushes =
    "DELETE FROM ferrolin_push WHERE created < now() - interval '1 hour' "
    "AND id < (SELECT max(id) FROM ferrolin_push)";

std::string RandomInstance() {
  std::uint64_t bits = 0;
  getrandom(&bits, sizeof bits, 0);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// Bytes as a bytea parameter in text form, and back.
std::string ByteaParam(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string ByteaValue(const PGresult* result, int row, int column) {
  return PgBytea(PQgetvalue(result, row, column));
}

// UTF-16 texts travel as their little-endian bytes, exactly as pushed.
std::string WideBytes(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::u16string WideOf(const std::string& bytes) {
  std::u16string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  return out;
}

std::string MakeTables(PGconn* conn) {
  if (TPgResult r = PgExec(conn, kSchema); !PgOk(r.get())) {
    return "cannot create the cluster's tables: " + PgErrorText(conn, r.get());
  }
  return {};
}

}  // namespace

std::string PublishToCluster(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& files) {
  std::string error;
  TPgConn conn = PgConnect(url, error);
  if (!conn) return error;
  if (error = MakeTables(conn.get()); !error.empty()) return error;
  // One transaction: the nodes see all the files or none, in the order given.
  PgExec(conn.get(), "BEGIN");
  for (const auto& [name, content] : files) {
    TPgResult r = PgExec(conn.get(),
                         "INSERT INTO ferrolin_files(name, content) VALUES ($1, $2) ON CONFLICT "
                         "(name) DO UPDATE SET content = excluded.content, "
                         "seq = nextval('ferrolin_files_seq_seq')",
                         {name, ByteaParam(content)});
    if (!PgOk(r.get())) return "cannot store " + name + ": " + PgErrorText(conn.get(), r.get());
  }
  TPgResult done = PgExec(conn.get(), "NOTIFY ferrolin_files; COMMIT");
  if (!PgOk(done.get())) return "cannot publish: " + PgErrorText(conn.get(), done.get());
  return {};
}

TClusterLink::TClusterLink(const TNodeSettings& settings)
    : settings_(settings), instance_(RandomInstance()) {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TClusterLink::~TClusterLink() {
  Stop();
  if (wake_ >= 0) close(wake_);
}

std::string TClusterLink::Open() {
  std::string error;
  conn_ = PgConnect(settings_.Database, error);
  if (!conn_) return error;
  if (error = MakeTables(conn_.get()); !error.empty()) return error;
  // Listening first: what is published after the reads below comes with a notification.
  if (TPgResult r = PgExec(conn_.get(), kListen); !PgOk(r.get())) {
    return "cannot listen for pushes: " + PgErrorText(conn_.get(), r.get());
  }
  // Only pushes from now on are this node's to deliver.
  TPgResult last = PgExec(conn_.get(), "SELECT coalesce(max(id), 0) FROM ferrolin_push");
  if (!PgOk(last.get())) return "cannot read the pushes: " + PgErrorText(conn_.get(), last.get());
  last_push_ = std::atoll(PQgetvalue(last.get(), 0, 0));
  if (!CopyNewFiles()) {
    return "cannot copy the published files: " + PgErrorText(conn_.get(), nullptr);
  }
  return {};
}

void TClusterLink::Start(const TNodeSettings& settings, std::function<int()> load,
                         TDeliver deliver) {
  settings_.AddressingPort = settings.AddressingPort;
  settings_.TaskPort = settings.TaskPort;
  settings_.MessagePort = settings.MessagePort;
  load_ = std::move(load);
  deliver_ = std::move(deliver);
  thread_ = std::thread([this] { Loop(); });
}

void TClusterLink::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
  thread_.join();
}

// Notifications sent while the link was away are lost: once listening again, it reads what came
// meanwhile.
bool TClusterLink::Reconnect() {
  std::string error;
  conn_ = PgConnect(settings_.Database, error);
  if (!conn_) return false;
  TPgResult r = PgExec(conn_.get(), kListen);
  if (!PgOk(r.get()) || !DeliverNewPushes() || !CopyNewFiles()) return false;
  NodeLog("cluster: connected to the database again");
  return true;
}

bool TClusterLink::Register() {
  TPgResult r = PgExec(
      conn_.get(),
      "INSERT INTO ferrolin_nodes(instance, node_id, address, addressing_port, "
      "message_port, task_port, connections, files_seq, last_seen, backend, name) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now(), pg_backend_pid(), $9) ON CONFLICT (instance) "
      "DO UPDATE SET connections = excluded.connections, files_seq = excluded.files_seq, "
      "last_seen = now(), backend = excluded.backend RETURNING xmax = 0",
      {instance_, settings_.UserNodeId, settings_.PublicAddress(),
       std::to_string(settings_.AddressingPort), std::to_string(settings_.MessagePort),
       std::to_string(settings_.TaskPort), std::to_string(load_()), std::to_string(last_file_),
       settings_.NodeName});
  if (!PgOk(r.get())) return false;
  const bool joined = PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
  return !joined || PgOk(PgExec(conn_.get(), "NOTIFY ferrolin_nodes").get());
}

std::size_t TClusterLink::LiveNodes() {
  std::lock_guard lock(members_mutex_);
  return members_.size();
}

std::vector<TNodeLoad> TClusterLink::Loads() {
  std::lock_guard lock(members_mutex_);
  return loads_;
}

bool TClusterLink::RefreshMembers() {
  // Any node clears out the stopped ones.
  TPgResult gone = PgExec(conn_.get(),
                          "DELETE FROM ferrolin_nodes WHERE last_seen <= now() - "
                          "make_interval(secs => $1)",
                          {std::to_string(kLiveSeconds)});
  if (!PgOk(gone.get())) return false;
  if (std::atoi(PQcmdTuples(gone.get())) > 0 &&
      !PgOk(PgExec(conn_.get(), "NOTIFY ferrolin_nodes").get())) {
    return false;
  }
  // A node whose link's server process has ended (the node died and its connection closed) is
  // left out at once: clients sent there in the seconds before its row ages would fail.
  TPgResult r = PgExec(conn_.get(),
                       "SELECT address, message_port, task_port, name, connections FROM "
                       "ferrolin_nodes WHERE node_id = $1 AND last_seen > now() - "
                       "make_interval(secs => $2) AND (backend IS NULL OR backend IN "
                       "(SELECT pid FROM pg_stat_activity)) ORDER BY instance",
                       {settings_.UserNodeId, std::to_string(kLiveSeconds)});
  if (!PgOk(r.get())) return false;
  std::vector<TNodePlace> members;
  std::vector<TNodeLoad> loads;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    members.push_back({PQgetvalue(r.get(), i, 0), std::atoi(PQgetvalue(r.get(), i, 1)),
                       std::atoi(PQgetvalue(r.get(), i, 2))});
    loads.push_back({PQgetvalue(r.get(), i, 3), std::atoll(PQgetvalue(r.get(), i, 4))});
  }
  std::lock_guard lock(members_mutex_);
  members_ = std::move(members);
  loads_ = std::move(loads);
  return true;
}

std::optional<TNodePlace> TClusterLink::Choose() {
  std::lock_guard lock(members_mutex_);
  if (members_.empty()) return std::nullopt;
  // The next in turn: the counts are a second old, and a burst of clients between two refreshes
  // would all go to the node that was least loaded then.
  turn_ = (turn_ + 1) % members_.size();
  return members_[turn_];
}

std::string TClusterLink::Broadcast(const TNotice& notice) {
  std::lock_guard lock(broadcast_mutex_);
  std::string error;
  if ((!broadcast_conn_ || !PQconsumeInput(broadcast_conn_.get()) ||
       PQstatus(broadcast_conn_.get()) != CONNECTION_OK) &&
      !(broadcast_conn_ = PgConnect(settings_.Database, error))) {
    return error;
  }
  // One push at a time takes its id and commits, so ids become visible in order and a node that
  // reads "newer than the last I saw" skips none.
  TPgResult r = PgExec(
      broadcast_conn_.get(),
      "WITH turn AS (SELECT pg_advisory_xact_lock(5881)), pushed AS (INSERT INTO ferrolin_push("
      "origin, response_id, to_str_prop, from_user, title, title_url, nr, nr_url) SELECT $1, $2, "
      "$3, $4, $5, $6, $7, $8 FROM turn RETURNING id) SELECT pg_notify('ferrolin_push', "
      "id::text) FROM pushed",
      {instance_, std::to_string(ToWire(notice.ResponseId)),
       notice.ResponseId == TResponseId::StrPropConnectionsMessage
           ? TPgParam(ByteaParam(notice.ToStrProp))
           : std::nullopt,
       ByteaParam(notice.FromUserId), ByteaParam(WideBytes(notice.Title)),
       ByteaParam(WideBytes(notice.TitleUrl)), ByteaParam(WideBytes(notice.Nr)),
       ByteaParam(WideBytes(notice.NrUrl))});
  if (!PgOk(r.get()))
    return "cannot store the push: " + PgErrorText(broadcast_conn_.get(), r.get());
  return {};
}

bool TClusterLink::DeliverNewPushes() {
  for (;;) {
    TPgResult r = PgExec(conn_.get(),
                         "SELECT id, origin, response_id, to_str_prop, from_user, title, "
                         "title_url, nr, nr_url FROM ferrolin_push WHERE id > $1 ORDER BY id "
                         "LIMIT 100",
                         {std::to_string(last_push_)});
    if (!PgOk(r.get())) return false;
    const int rows = PQntuples(r.get());
    for (int i = 0; i < rows; ++i) {
      last_push_ = std::atoll(PQgetvalue(r.get(), i, 0));
      // The node that took the push delivered it to its own clients already.
      if (instance_ == PQgetvalue(r.get(), i, 1)) continue;
      TNotice notice;
      notice.ResponseId = static_cast<TResponseId>(std::atoi(PQgetvalue(r.get(), i, 2)));
      if (!PQgetisnull(r.get(), i, 3)) notice.ToStrProp = ByteaValue(r.get(), i, 3);
      notice.FromUserId = ByteaValue(r.get(), i, 4);
      notice.Title = WideOf(ByteaValue(r.get(), i, 5));
      notice.TitleUrl = WideOf(ByteaValue(r.get(), i, 6));
      notice.Nr = WideOf(ByteaValue(r.get(), i, 7));
      notice.NrUrl = WideOf(ByteaValue(r.get(), i, 8));
      deliver_(notice);
    }
    if (rows < 100) return true;
  }
}

bool TClusterLink::CopyNewFiles() {
  TPgResult r = PgExec(conn_.get(),
                       "SELECT name, content, seq FROM ferrolin_files WHERE seq > $1 ORDER BY seq",
                       {std::to_string(last_file_)});
  if (!PgOk(r.get())) return false;
  const fs::path area = fs::path(settings_.DataDir) / "files";
  files_behind_ = false;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const std::string name = PQgetvalue(r.get(), i, 0);
    const auto relative = AreaRelativePath(name);
    std::string error = relative ? std::string() : "not a name in the file area";
    if (error.empty()) {
      std::error_code ec;
      fs::create_directories((area / *relative).parent_path(), ec);
      error = WriteFileAtomically(area / *relative, ByteaValue(r.get(), i, 1));
    }
    if (!error.empty()) {
      NodeLog(TLogLevel::Warning, "cluster: cannot copy the published file " + name + ": " + error);
      files_behind_ = true;  // tried again at the next refresh
      return true;
    }
    last_file_ = std::atoll(PQgetvalue(r.get(), i, 2));
    NodeLog("cluster: copied the published file " + name);
  }
  // The node's row says how far its files are, for the operator and the other nodes.
  if (PQntuples(r.get()) == 0) return true;
  TPgResult noted =
      PgExec(conn_.get(), "UPDATE ferrolin_nodes SET files_seq = $2 WHERE instance = $1",
             {instance_, std::to_string(last_file_)});
  return PgOk(noted.get()) && PgOk(PgExec(conn_.get(), "NOTIFY ferrolin_nodes").get());
}

// libpq queues the notifications that arrive while a query runs and hands them out through
// PQnotifies alone: the socket does not turn readable for them again. So the queue is emptied
// until acting on it (more queries) leaves nothing new.
bool TClusterLink::HandleNotifications() {
  for (;;) {
    bool members = false, news = false;
    while (PGnotify* n = PQnotifies(conn_.get())) {
      (std::string_view(n->relname) == "ferrolin_nodes" ? members : news) = true;
      PQfreemem(n);
    }
    if (!members && !news) return true;
    if (members && !RefreshMembers()) return false;
    if (news && !(DeliverNewPushes() && CopyNewFiles())) return false;
  }
}

void TClusterLink::Loop() {
  using Clock = std::chrono::steady_clock;
  auto nextRefresh = Clock::now();
  bool connected = true;
  int refreshes = 0;
  const auto lose = [&] {
    connected = false;
    NodeMetrics().DatabaseError();
    NodeLog(TLogLevel::Warning, "cluster: lost the database: " + PgErrorText(conn_.get(), nullptr));
  };
  while (!stopping_) {
    if (!connected && Clock::now() >= nextRefresh) {
      connected = Reconnect();
      if (!connected) nextRefresh = Clock::now() + std::chrono::seconds(1);
    }
    if (connected && Clock::now() >= nextRefresh) {
      // Pushes and files come with their notifications, which a connected listener never misses;
      // only a file that could not be written is read again.
      if (!Register() || !RefreshMembers() || (files_behind_ && !CopyNewFiles())) {
        lose();
      } else if (++refreshes % 600 == 0) {
        PgExec(conn_.get(), kPrunePushes);
      }
      nextRefresh = Clock::now() + std::chrono::seconds(1);
    }
    if (connected && !HandleNotifications()) lose();
    if (!connected) {
      std::lock_guard lock(members_mutex_);
      members_.clear();  // the table cannot be read: clients are kept on this node
      loads_.clear();
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextRefresh - Clock::now());
    pollfd fds[2] = {{wake_, POLLIN, 0}, {connected ? PQsocket(conn_.get()) : -1, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    // What came in is handled at the top of the next pass.
    if (connected && (fds[1].revents & POLLIN) && !PQconsumeInput(conn_.get())) lose();
  }
  if (connected) {
    PgExec(conn_.get(), "DELETE FROM ferrolin_nodes WHERE instance = $1", {instance_});
    PgExec(conn_.get(), "NOTIFY ferrolin_nodes");
  }
}

}  // namespace ferrolin
