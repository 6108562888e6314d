// TRollout: a published version reaches a share of the clients first. The version INI's
// "vernumber" names the new version only to clients in the rollout, a stable cohort by a hash of
// the computer code their connection is tagged with, so that widening 10 % to 50 % keeps the first
// 10 %; the others, and everyone once the rollout is halted, read the previous version.
//
// The state lives in DIR/files/upgradefiles/rollout.ini (written by `publish` and `rollout`,
// replaced atomically); in a cluster both store it in the database with the published files, from
// where every node copies it.
// The node halts a rollout by itself when the failure rows in Table_updatelog since it began (or
// since it was resumed) reach both limits of the state (default 3 failures and 5 % of attempts);
// an attempt is a failure row or an "升级成功！" row. Rows are read from the node's SQLite
// database; a node on PostgreSQL keeps the percent and the halt but counts nothing.
//
// Thread contract: any thread; the state file is read on each use and written whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrolin {

struct TRolloutState {
  std::string Version;
  std::string Previous = "0";
  int Percent = 100;
  bool Halted = false;
  std::string HaltReason;
  std::int64_t StartRow = 0;    // update-log rows after this one belong to the rollout
  std::int64_t FailureRow = 0;  // failures and attempts count after this one (moved on resume)
  int HaltFailures = 3;
  int HaltPercent = 5;
};

struct TRolloutCounts {
  std::int64_t Upgraded = 0;  // success rows since the start
  std::int64_t Failures = 0;  // failure rows since the start or the last resume
  std::int64_t Attempts = 0;  // failures and successes since the start or the last resume
};

// The state file's name among a cluster's published files.
inline constexpr const char* kRolloutClusterName = "upgradefiles/rollout.ini";

// 0-99, the same for a computer code wherever and whenever it is asked.
int RolloutCohort(const std::string& computerCode);
bool InRollout(const TRolloutState& state, const std::string& computerCode);

std::optional<TRolloutState> LoadRollout(const std::filesystem::path& dataDir);
std::string RolloutStateText(const TRolloutState& state);
// Empty, or what failed.
std::string SaveRollout(const std::filesystem::path& dataDir, const TRolloutState& state);

// The node's database: the cluster's PostgreSQL URL, or empty for DIR/ferrolin.sqlite.
struct TRolloutDatabase {
  std::filesystem::path DataDir;
  std::string Url;
};

// The last update-log row; 0 when there is none or the database cannot be read.
std::int64_t LastUpdateLogRow(const TRolloutDatabase& database);
std::optional<TRolloutCounts> CountRollout(const TRolloutDatabase& database,
                                           const TRolloutState& state);
// Why the rollout should halt at these counts; empty when it goes on.
std::string HaltReasonFor(const TRolloutState& state, const TRolloutCounts& counts);

class TRollout {
 public:
  explicit TRollout(std::filesystem::path dataDir, std::string databaseUrl = {})
      : database_{std::move(dataDir), std::move(databaseUrl)} {}

  // What a client tagged `computerCode` reads as the version when `published` is the version
  // file's value. Halts the rollout (and logs why) when its failures have reached the limits.
  std::string VersionFor(const std::string& published, const std::string& computerCode) const;

 private:
  TRolloutDatabase database_;
};

// `ferrolin-node rollout --data DIR [--database URL] [--percent N | --halt | --resume]`: changes
// the rollout (for the whole cluster with --database) and prints its state. Returns the exit code
// (0 done, 1 failed, 2 usage).
int RunRolloutCommand(const std::vector<std::string>& args);

}  // namespace ferrolin
