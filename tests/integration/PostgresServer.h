// TPostgresServer: a throwaway PostgreSQL server for tests and benchmarks. initdb in a fresh
// temporary folder (as the unprivileged user "nobody" when run as root, which initdb and postgres
// refuse to be), trust authentication on loopback, a free port, its unix socket in the same folder;
// the folder is removed at the end.
//
// Thread contract: one thread.
#pragma once

#include <string>
#include <vector>

namespace ferrolin::testing {

class TPostgresServer {
 public:
  TPostgresServer();
  ~TPostgresServer();
  TPostgresServer(const TPostgresServer&) = delete;
  TPostgresServer& operator=(const TPostgresServer&) = delete;

  // Commits wait for the disk, as a deployed server's do; the tests' server skips that for speed.
  // Set before Start().
  bool Durable = false;

  // Whether the server's programs (initdb, pg_ctl) are installed; tests skip without them.
  static bool Available();

  // Makes the cluster on first use and starts the server, waiting until it accepts connections.
  // False with the reason in Error().
  bool Start();
  // A fast shutdown; the data and the port stay for a later Start().
  bool Stop();

  // postgresql://ferrolin@127.0.0.1:PORT/ferrolin
  std::string Url() const;
  // The same server's URL for another database or user.
  std::string UrlOf(const std::string& database, const std::string& user = "ferrolin") const;
  int Port() const { return port_; }
  const std::string& Error() const { return error_; }

 private:
  bool Run(const std::vector<std::string>& argv);

  std::string folder_;
  int port_ = 0;
  bool made_ = false;
  bool running_ = false;
  std::string error_;
};

}  // namespace ferrolin::testing
