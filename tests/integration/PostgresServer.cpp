/*
 * Runs a throwaway PostgreSQL cluster by driving the installed server programs through Run. Start
 * makes a temporary folder, hands it to nobody when running as root, runs initdb once, then pg_ctl
 * start on a free port with the unix socket in that folder, and creates the ferrolin database
 * after the first start. Stop shuts the server down fast but keeps folder, data and port, so a
 * later Start brings back the same server at the same URL. The destructor stops and then deletes
 * the folder, and every failing program leaves its output in error_.
 */
#include "tests/integration/PostgresServer.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "tests/integration/NodeProcess.h"

namespace ferrolin::testing {
namespace {

namespace fs = std::filesystem;

// The newest installed server's programs (Debian keeps them per major version).
fs::path ServerBinDir() {
  fs::path best;
  // The error_code keeps an absent /usr/lib/postgresql from throwing; the loop then runs no times
  // and the empty path means no server.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = entry.path() / "bin";
    // A version folder counts only when both initdb and pg_ctl are there; among those, the greater
    // path wins.
    if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") && bin > best) best = bin;
  }
  return best;
}

// Root may not run the server; an unprivileged user does it instead.
std::vector<std::string> AsServerUser(std::vector<std::string> argv) {
  if (geteuid() != 0) return argv;
  // runuser runs the rest of the command as nobody; only root may switch users this way, hence the
  // euid check above.
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
  return argv;
}

}  // namespace

TPostgresServer::TPostgresServer() = default;

TPostgresServer::~TPostgresServer() {
  Stop();
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

bool TPostgresServer::Available() {
  return !ServerBinDir().empty();
}

bool TPostgresServer::Run(const std::vector<std::string>& argv) {
  std::string out;
  if (RunProgram(AsServerUser(argv), &out) == 0) return true;
  // argv[0] is the program's path, so the message reads like ".../bin/initdb failed: " followed by
  // its output; argv must not be empty.
  error_ = argv[0] + " failed: " + out;
  return false;
}

bool TPostgresServer::Start() {
  const fs::path bin = ServerBinDir();
  if (bin.empty()) {
    error_ = "no PostgreSQL server programs under /usr/lib/postgresql";
    return false;
  }
  // made_ guards one-time setup, so a Start after Stop reuses the same folder, cluster and port.
  if (!made_) {
    char dir[] = "/tmp/ferrolin-pg-XXXXXX";
    if (!mkdtemp(dir)) {
      error_ = "mkdtemp failed";
      return false;
    }
    folder_ = dir;
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      // nobody must own the folder, because initdb, running as nobody, creates data inside it.
      if (!nobody || chown(dir, nobody->pw_uid, nobody->pw_gid) != 0) {
        error_ = "cannot hand " + folder_ + " to nobody";
        return false;
      }
    }
    if (!Run({bin / "initdb", "-D", folder_ + "/data", "-U", "ferrolin", "-A", "trust", "-E",
              "UTF8", "--locale=C", "--no-sync"})) {
      return false;
    }
    port_ = FreePort();
  }
  // -w returns once the server accepts connections. A free port may be taken by another test
  // before the server binds it; a first start tries another.
  for (int attempt = 0;; ++attempt) {
    const std::string options = "-p " + std::to_string(port_) + " -k " + folder_ +
                                " -c listen_addresses=127.0.0.1 -c max_connections=100" +
                                (Durable ? "" : " -c fsync=off -c synchronous_commit=off");
    if (Run({bin / "pg_ctl", "start", "-w", "-t", "60", "-D", folder_ + "/data", "-l",
             folder_ + "/server.log", "-o", options})) {
      break;
    }
    if (made_ || attempt == 2) return false;
    port_ = FreePort();
  }
  // Set before createdb, so the destructor still stops the server if createdb fails.
  running_ = true;
  if (!made_) {
    made_ = true;
    if (!Run({bin / "createdb", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "ferrolin",
              "ferrolin"})) {
      return false;
    }
  }
  return true;
}

bool TPostgresServer::Stop() {
  if (!running_) return true;
  // Cleared before pg_ctl runs, so a failed stop is not tried again by the destructor.
  running_ = false;
  return Run({ServerBinDir() / "pg_ctl", "stop", "-w", "-m", "fast", "-D", folder_ + "/data"});
}

std::string TPostgresServer::Url() const {
  return UrlOf("ferrolin");
}

std::string TPostgresServer::UrlOf(const std::string& database, const std::string& user) const {
  return "postgresql://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

}  // namespace ferrolin::testing
