/*
 * Keeps the state of a staged version rollout in an INI file beside the published files and
 * decides, per client, whether it reads the new version or the previous one. LoadRollout and
 * SaveRollout read and write that file whole. CountRollout counts update-log rows in SQLite or
 * PostgreSQL, and HaltReasonFor turns those counts into a halt decision. VersionFor reloads the
 * state on every call, halts the rollout when the limits are reached, and picks the version by the
 * client's cohort. RunRolloutCommand lets the operator change it, saving locally before publishing
 * to the cluster.
 */
#include "node/ini/Rollout.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "node/cluster/ClusterLink.h"
#include "node/core/NodeLog.h"
#include "node/files/AtomicFile.h"
#include "node/files/IniText.h"
#include "node/sql/PgConnection.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

// Beside the version file, so that a cluster's publish carries it to every node.
const fs::path kStateFile = fs::path("files") / "upgradefiles" / "rollout.ini";
// Rows whose errtxt equals this text count as successes; a row with any other text counts as a
// failure.
constexpr const char* kSuccessRow = "升级成功！";

const char kUsage[] =
    "usage: ferrolin-node rollout --data DIR [--database URL] [--percent N | --halt | --resume]\n"
    "Prints the rollout of the version published last in DIR (the node's data folder): the share\n"
    "of clients that read it, whether it is halted and why, the clients upgraded and the "
    "failures.\n"
    "--percent N widens or narrows it to N % of the clients (the same ones stay in); --halt stops\n"
    "it (every client reads the previous version); --resume lets it go on, counting failures "
    "anew.\n"
    "The node halts a rollout by itself at halt_failures failures that are also halt_percent % of\n"
    "the attempts (DIR/files/upgradefiles/rollout.ini; default 3 and 5). With --database (the\n"
    "cluster's PostgreSQL URL) a change reaches every node of the cluster.\n";

// The whole text must parse as a number, or the fallback is returned: "50" gives 50, but "50%" or
// an absent key gives the fallback. Values read through FindIniValue arrive already trimmed.
template <typename Number>
Number NumberOr(const std::optional<std::string>& text, Number fallback) {
  Number value{};
  if (!text) return fallback;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  return error == std::errc() && end == text->data() + text->size() ? value : fallback;
}

// One number of a query on the node's SQLite database, read-only, with ?1 the row and ?2 the
// success text; nothing when it cannot be read.
std::optional<std::int64_t> QueryNumber(const fs::path& dataDir, const char* sql,
                                        std::int64_t row = 0) {
  // Opens the database read-only with a two-second busy timeout, so a query waits briefly on a
  // writer instead of failing at once. The handle is closed whether or not opening succeeded, and
  // only a returned row yields a value.
  sqlite3* db = nullptr;
  const std::string path = (dataDir / "ferrolin.sqlite").string();
  std::optional<std::int64_t> value;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      // A parameter the statement lacks is refused; that changes nothing.
      sqlite3_bind_int64(statement, 1, row);
      sqlite3_bind_text(statement, 2, kSuccessRow, -1, SQLITE_STATIC);
      if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

}  // namespace

// Writes every field under [rollout] with CRLF line ends, in the form LoadRollout reads back, so a
// saved state round-trips through the file.
std::string RolloutStateText(const TRolloutState& s) {
  std::ostringstream text;
  text << "[rollout]\r\nversion=" << s.Version << "\r\nprevious=" << s.Previous
       << "\r\npercent=" << s.Percent << "\r\nhalted=" << (s.Halted ? 1 : 0)
       << "\r\nhalt_reason=" << s.HaltReason << "\r\nstart_row=" << s.StartRow
       << "\r\nfailure_row=" << s.FailureRow << "\r\nhalt_failures=" << s.HaltFailures
       << "\r\nhalt_percent=" << s.HaltPercent << "\r\n";
  return text.str();
}

namespace {

void PrintState(const TRolloutDatabase& database, const TRolloutState& state) {
  std::cout << "version " << state.Version << " (previous " << state.Previous
            << "): " << state.Percent << " % of clients, "
            << (state.Halted ? "halted: " + state.HaltReason : std::string("running")) << "\n";
  if (const auto counts = CountRollout(database, state)) {
    std::cout << "upgraded " << counts->Upgraded << ", failures " << counts->Failures << " of "
              << counts->Attempts << " attempts";
  } else {
    std::cout << "no counts (the database cannot be read)";
  }
  std::cout << "; halts at " << state.HaltFailures << " failures and " << state.HaltPercent
            << " % of attempts\n";
}

int Usage(const std::string& error) {
  std::cerr << "ferrolin-node rollout: " << error << "\n" << kUsage;
  return 2;
}

}  // namespace

// Computes a 32-bit FNV-1a hash over the bytes of the code and reduces it modulo 100. The result
// depends only on the code, so a client keeps its cohort across nodes and restarts.
int RolloutCohort(const std::string& computerCode) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const unsigned char c : computerCode) hash = (hash ^ c) * 16777619u;
  return static_cast<int>(hash % 100);
}

// A client is in when the rollout is running and its cohort is below the percent. At 10, cohorts 0
// to 9 are in; widening to 50 keeps them and adds 10 to 49. A percent of 0 admits no one and 100
// admits everyone.
bool InRollout(const TRolloutState& state, const std::string& computerCode) {
  return !state.Halted && RolloutCohort(computerCode) < state.Percent;
}

// Returns nothing when the file is missing or names no version, which makes VersionFor pass the
// published version through unchanged. Unparsable numbers take their defaults, and only the exact
// text "1" marks a halt. FailureRow defaults to StartRow, so failures count from the start of the
// rollout.
std::optional<TRolloutState> LoadRollout(const fs::path& dataDir) {
  std::ifstream in(dataDir / kStateFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  const auto value = [&](const char* key) { return FindIniValue(text, "rollout", key); };
  TRolloutState state;
  state.Version = value("version").value_or("");
  if (state.Version.empty()) return std::nullopt;
  state.Previous = value("previous").value_or("0");
  state.Percent = NumberOr(value("percent"), 100);
  state.Halted = value("halted") == "1";
  state.HaltReason = value("halt_reason").value_or("");
  state.StartRow = NumberOr<std::int64_t>(value("start_row"), 0);
  state.FailureRow = NumberOr<std::int64_t>(value("failure_row"), state.StartRow);
  state.HaltFailures = NumberOr(value("halt_failures"), 3);
  state.HaltPercent = NumberOr(value("halt_percent"), 5);
  return state;
}

std::string SaveRollout(const fs::path& dataDir, const TRolloutState& state) {
  return WriteFileAtomically(dataDir / kStateFile, RolloutStateText(state));
}

std::int64_t LastUpdateLogRow(const TRolloutDatabase& database) {
  constexpr const char* kLast = "select coalesce(max(id), 0) from Table_updatelog";
  // Without a URL the SQLite file under the data folder is read. The coalesce makes an empty table
  // give 0, and a failure to connect or to query also gives 0.
  if (database.Url.empty()) return QueryNumber(database.DataDir, kLast).value_or(0);
  std::string error;
  const TPgConn conn = PgConnect(database.Url, error);
  if (!conn) return 0;
  const TPgResult r = PgExec(conn.get(), kLast);
  return PgOk(r.get()) && PQntuples(r.get()) == 1 ? std::atoll(PQgetvalue(r.get(), 0, 0)) : 0;
}

std::optional<TRolloutCounts> CountRollout(const TRolloutDatabase& database,
                                           const TRolloutState& state) {
  // On SQLite three queries are run: successes after StartRow, then failures and successes after
  // FailureRow, with attempts the sum of the last two. If any query fails, no counts are returned,
  // so no halt is decided from partial numbers.
  if (database.Url.empty()) {
    const fs::path& dir = database.DataDir;
    const auto upgraded = QueryNumber(
        dir, "select count(*) from Table_updatelog where id > ?1 and errtxt = ?2", state.StartRow);
    const auto failures =
        QueryNumber(dir, "select count(*) from Table_updatelog where id > ?1 and errtxt <> ?2",
                    state.FailureRow);
    const auto successes =
        QueryNumber(dir, "select count(*) from Table_updatelog where id > ?1 and errtxt = ?2",
                    state.FailureRow);
    if (!upgraded || !failures || !successes) return std::nullopt;
    return TRolloutCounts{*upgraded, *failures, *failures + *successes};
  }
  std::string error;
  const TPgConn conn = PgConnect(database.Url, error);
  if (!conn) return std::nullopt;
  // On PostgreSQL one query computes all three counts with filters. $1 is StartRow, $2 is
  // FailureRow and $3 is the success text, and the third column counts every row after FailureRow.
  const TPgResult r = PgExec(
      conn.get(),
      "select count(*) filter (where id > $1::bigint and errtxt = $3), "
      "count(*) filter (where id > $2::bigint and errtxt <> $3), "
      "count(*) filter (where id > $2::bigint) from Table_updatelog",
      {std::to_string(state.StartRow), std::to_string(state.FailureRow), std::string(kSuccessRow)});
  if (!PgOk(r.get()) || PQntuples(r.get()) != 1) return std::nullopt;
  const auto number = [&](int column) { return std::atoll(PQgetvalue(r.get(), 0, column)); };
  return TRolloutCounts{number(0), number(1), number(2)};
}

// Both limits must be reached. With the defaults, 3 failures in 40 attempts halts (300 ≥ 5 × 40 =
// 200), while 3 in 100 does not (300 < 500). Comparing Failures × 100 with HaltPercent × Attempts
// stays in integers and needs no division.
std::string HaltReasonFor(const TRolloutState& state, const TRolloutCounts& counts) {
  if (counts.Failures < state.HaltFailures ||
      counts.Failures * 100 < static_cast<std::int64_t>(state.HaltPercent) * counts.Attempts) {
    return {};
  }
  return std::to_string(counts.Failures) + " failures in " + std::to_string(counts.Attempts) +
         " attempts (limits " + std::to_string(state.HaltFailures) + " and " +
         std::to_string(state.HaltPercent) + " %)";
}

std::string TRollout::VersionFor(const std::string& published,
                                 const std::string& computerCode) const {
  // The state is reloaded on each call. A state kept for a version other than the published one
  // does not apply, so the published value passes through.
  std::optional<TRolloutState> state = LoadRollout(database_.DataDir);
  if (!state || state->Version != published) return published;
  if (!state->Halted) {
    // Counts are read only while the rollout runs, and counts that cannot be read decide no halt.
    // A halt is saved locally and then, when a URL is set, published to the cluster. A failure to
    // store it is logged, but this call still answers from the halted state.
    const auto counts = CountRollout(database_, *state);
    if (const std::string reason = counts ? HaltReasonFor(*state, *counts) : ""; !reason.empty()) {
      state->Halted = true;
      state->HaltReason = reason;
      NodeLog(TLogLevel::Warning, "rollout of version " + published + " halted: " + reason);
      std::string error = SaveRollout(database_.DataDir, *state);
      if (error.empty() && !database_.Url.empty()) {
        error = PublishToCluster(database_.Url, {{kRolloutClusterName, RolloutStateText(*state)}});
      }
      if (!error.empty()) NodeLog(TLogLevel::Error, "rollout state: " + error);
    }
  }
  return InRollout(*state, computerCode) ? published : state->Previous;
}

int RunRolloutCommand(const std::vector<std::string>& args) {
  std::string dataDir = ".", database;
  std::optional<int> percent;
  bool halt = false, resume = false;
  // Options are read in order. --help prints the usage and exits 0 at once; an option missing its
  // value or an unknown argument exits 2.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--halt" || arg == "--resume") {
      (arg == "--halt" ? halt : resume) = true;
    } else if (arg == "--data" || arg == "--database" || arg == "--percent") {
      if (i + 1 >= args.size()) return Usage("option " + arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--data" || arg == "--database") {
        (arg == "--data" ? dataDir : database) = value;
      } else {
        const int n = NumberOr(std::optional<std::string>(value), -1);
        if (n < 0 || n > 100) return Usage("--percent takes 0 to 100, not '" + value + "'");
        percent = n;
      }
    } else {
      return Usage("unknown argument '" + arg + "'");
    }
  }
  if ((percent ? 1 : 0) + (halt ? 1 : 0) + (resume ? 1 : 0) > 1)
    return Usage("name one of --percent, --halt and --resume");
  std::optional<TRolloutState> state = LoadRollout(dataDir);
  if (!state) {
    std::cerr << "ferrolin-node rollout: no rollout in " << dataDir
              << " (`ferrolin-node publish` starts one)\n";
    return 1;
  }
  if (percent) state->Percent = *percent;
  if (halt) {
    state->Halted = true;
    state->HaltReason = "halted by the operator";
  }
  if (resume) {
    state->Halted = false;
    state->HaltReason.clear();
    // Resuming moves FailureRow to the last update-log row, so only failures after the resume
    // count toward the next halt. When the database cannot be read, that row is 0 and every row
    // counts again.
    state->FailureRow = LastUpdateLogRow({dataDir, database});
  }
  if (percent || halt || resume) {
    // The local file is written first and published only if that succeeded. Either failure exits 1
    // without printing the state.
    std::string error = SaveRollout(dataDir, *state);
    if (error.empty() && !database.empty()) {
      error = PublishToCluster(database, {{kRolloutClusterName, RolloutStateText(*state)}});
    }
    if (!error.empty()) {
      std::cerr << "ferrolin-node rollout: " << error << "\n";
      return 1;
    }
  }
  PrintState({dataDir, database}, *state);
  return 0;
}

}  // namespace ferrolin
