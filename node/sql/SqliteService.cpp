/*
 * Runs one client statement at a time on a single SQLite connection, fenced by an authorizer,
 * connection limits, a time budget and budget-aware versions of the slow string functions. Open
 * creates the file and tables, applies the limits, registers the functions, then installs the
 * authorizer and progress handler, and Run expects a successful Open. Run, under mutex_, sets
 * deadline_ for the progress handler and for the watched functions, which reach it through
 * out_of_time_. It also arms the watchdog thread, which calls sqlite3_interrupt when one step
 * outlasts the deadline. Interrupt sets interrupted_, after which every Run fails with the
 * stopping message.
 */
#include "node/sql/SqliteService.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <unordered_set>

#include "node/metrics/NodeMetrics.h"
#include "node/sql/SqlText.h"

namespace ferrolin {
namespace {

// Failures of the database file itself, whatever the statement: what an operator must look at.
bool IsLinkFailure(int rc) {
  // Extended result codes keep the primary code in the low byte, so every SQLITE_IOERR_* variant
  // lands on SQLITE_IOERR here.
  switch (rc & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
      return true;
    default:
      return false;
  }
}

using sql_text::EqualsNoCase;
using sql_text::Trim;

// The client's tables; the time columns hold "YYYY-MM-DD HH:MM:SS" texts of the node's local clock.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS Table_installation (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  Computer TEXT, installation_time DATETIME, ip TEXT, pro TEXT, city TEXT, ver TEXT, oss TEXT,
  tgid TEXT, install_type TEXT, computer_code TEXT, mac TEXT, login_end_time DATETIME,
  login_count INTEGER DEFAULT 0, zxf TEXT, update_time DATETIME, xzver TEXT);
CREATE INDEX IF NOT EXISTS Table_installation_code ON Table_installation(computer_code);
CREATE TABLE IF NOT EXISTS Table_loginlog (
  id INTEGER PRIMARY KEY AUTOINCREMENT, login_timer DATETIME, computer_code TEXT);
CREATE INDEX IF NOT EXISTS Table_loginlog_code ON Table_loginlog(computer_code);
CREATE TABLE IF NOT EXISTS Table_updatelog (
  id INTEGER PRIMARY KEY AUTOINCREMENT, computer_code TEXT, errtxt TEXT,
  log_time DATETIME DEFAULT (datetime('now', 'localtime')));
)";

// Matched without regard to case against the authorizer's table names; only these may be inserted
// into or updated.
constexpr std::string_view kClientTables[] = {"Table_installation", "Table_loginlog",
                                              "Table_updatelog"};
// Functions that compute from their arguments only; anything that reaches SQLite's internals,
// the file system or extensions (fts3_tokenizer, load_extension, sqlite_*) is left out.
constexpr std::string_view kPlainFunctions[] = {
    "abs",   "avg",    "char",     "coalesce", "count",     "date",   "datetime", "group_concat",
    "hex",   "ifnull", "iif",      "instr",    "julianday", "length", "like",     "lower",
    "ltrim", "max",    "min",      "nullif",   "printf",    "format", "quote",    "replace",
    "round", "rtrim",  "strftime", "substr",   "substring", "sum",    "time",     "total",
    "trim",  "typeof", "unicode",  "upper"};
// Steps of the virtual machine between two looks at the statement's budget.
constexpr int kProgressSteps = 1000;
// SQLite's own memory (page cache, sorting, recursion queues) across the process.
constexpr sqlite3_int64 kHeapLimit = 64 << 20;

// The functions whose one call may take longer than a statement's whole budget (quadratic in
// their arguments' lengths: LIKE, INSTR, REPLACE, TRIM with a set), in versions that look at the
// budget as they go; SQLite itself looks only between the steps of its virtual machine. GLOB,
// which has no such version, is left out of the plain functions.
using TCodePoints = std::vector<std::int32_t>;

// UTF-8 as code points, with each one's byte offset when asked; a byte that starts no sequence
// stands for itself.
TCodePoints CodePointsOf(std::string_view text, std::vector<std::size_t>* offsets = nullptr) {
  TCodePoints out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (offsets) offsets->push_back(i);
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4, while a continuation or any other byte gets 0.
    const int length = lead < 0x80       ? 1
                       : lead >> 5 == 6  ? 2
                       : lead >> 4 == 14 ? 3
                       : lead >> 3 == 30 ? 4
                                         : 0;
    // A stray byte, or a sequence cut short by the end of the text, becomes one code point equal
    // to its byte value.
    if (length <= 1 || i + length > text.size()) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // Keeps the lead byte's payload bits. For lead 0xC3, 0xFF >> 3 = 0x1F leaves 3; with
    // continuation 0xA9 the point is 3<<6 | 0x29 = 0xE9.
    std::int32_t c = lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// The byte count is asked after sqlite3_value_text, so it counts the UTF-8 form; a NULL or failed
// conversion yields an empty view.
std::string_view TextArgument(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)))
              : std::string_view();
}

// The watched functions return at once on any NULL argument, leaving no result set, which SQLite
// reports as SQL NULL.
bool AnyNull(int argc, sqlite3_value** argv) {
  return std::any_of(argv, argv + argc,
                     [](sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; });
}

// Counts a function's steps and says, every so many, whether its statement is out of time.
class TBudgetWatch {
 public:
  // The user data is the service's out_of_time_ member, registered for every watched function in
  // AddWatchedFunctions.
  explicit TBudgetWatch(sqlite3_context* ctx)
      : ctx_(ctx), check_(*static_cast<std::function<bool()>*>(sqlite3_user_data(ctx))) {}
  bool Spent() {
    // The clock is consulted only on every 256th step. When the statement is out of time,
    // SQLITE_INTERRUPT is set as the result, and the caller must return without setting another
    // result.
    if (++steps_ % 256 != 0 || !check_()) return false;
    sqlite3_result_error_code(ctx_, SQLITE_INTERRUPT);
    return true;
  }

 private:
  sqlite3_context* ctx_;
  const std::function<bool()>& check_;
  std::uint64_t steps_ = 0;
};

// Pattern markers lie below any code point: kAnyRun stands for '%' and kAnyOne for '_'.
// LikeFunction's -3 means no escape character.
constexpr std::int32_t kAnyRun = -1, kAnyOne = -2;

// Only ASCII letters fold, as with SQLite's default LIKE, so 'É' and 'é' stay distinct.
std::int32_t FoldAscii(std::int32_t c) {
  return c < 128 ? std::tolower(c) : c;
}

// like(pattern, text[, escape]): SQLite's LIKE (ASCII letters without regard to case), matched
// with the usual backtracking to the last '%', so in at most pattern times text steps.
void LikeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return;
  const std::string_view patternText = TextArgument(argv[0]);
  // This is the pattern cap SQLite itself applies, set to 1000 in LimitConnection, compared here
  // in bytes.
  if (static_cast<int>(patternText.size()) >
      sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    return sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
  }
  std::int32_t escape = -3;
  if (argc == 3) {
    const TCodePoints e = CodePointsOf(TextArgument(argv[2]));
    if (e.size() != 1) {
      return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
    }
    escape = e[0];
  }
  TCodePoints pattern;
  const TCodePoints raw = CodePointsOf(patternText);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An escape makes the next character literal, even '%' or '_'. An escape at the very end is
    // treated as an ordinary character.
    if (raw[i] == escape && i + 1 < raw.size()) {
      pattern.push_back(FoldAscii(raw[++i]));
    } else {
      pattern.push_back(raw[i] == '%' ? kAnyRun : raw[i] == '_' ? kAnyOne : FoldAscii(raw[i]));
    }
  }
  TCodePoints text = CodePointsOf(TextArgument(argv[1]));
  for (auto& c : text) c = FoldAscii(c);
  TBudgetWatch watch(ctx);
  // star is the last '%' seen and starText the text position it was last tried at. On a mismatch
  // that '%' swallows one more character. For "a%c" against "abc": a matches, '%' is noted at t=1,
  // 'c' fails on 'b', the retry from t=2 matches 'c', and the result is 1.
  std::size_t t = 0, p = 0, star = std::string::npos, starText = 0;
  while (t < text.size()) {
    if (watch.Spent()) return;
    if (p < pattern.size() && (pattern[p] == kAnyOne || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == kAnyRun) {
      star = p++;
      starText = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++starText;
    } else {
      return sqlite3_result_int(ctx, 0);
    }
  }
  while (p < pattern.size() && pattern[p] == kAnyRun) ++p;
  sqlite3_result_int(ctx, p == pattern.size());
}

// Where `needle` first occurs in `hay` from byte `from`, or npos.
std::size_t FindWatched(std::string_view hay, std::string_view needle, std::size_t from,
                        TBudgetWatch& watch, bool& spent) {
  // The scan is byte by byte, with one budget step per start position; an empty needle matches at
  // `from`.
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if ((spent = watch.Spent())) return std::string_view::npos;
    if (hay.compare(i, needle.size(), needle) == 0) return i;
  }
  return std::string_view::npos;
}

void InstrFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return;
  // Only two blobs compare as bytes with a byte position. Anything else is read as text, and the
  // position counts characters.
  const bool bytes =
      sqlite3_value_type(argv[0]) == SQLITE_BLOB && sqlite3_value_type(argv[1]) == SQLITE_BLOB;
  std::string_view hay, needle;
  std::string hayCopy, needleCopy;
  if (bytes) {
    hayCopy.assign(static_cast<const char*>(sqlite3_value_blob(argv[0])),
                   static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    needleCopy.assign(static_cast<const char*>(sqlite3_value_blob(argv[1])),
                      static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
    hay = hayCopy;
    needle = needleCopy;
  } else {
    hay = TextArgument(argv[0]);
    needle = TextArgument(argv[1]);
  }
  TBudgetWatch watch(ctx);
  bool spent = false;
  const std::size_t at = FindWatched(hay, needle, 0, watch, spent);
  if (spent) return;
  if (at == std::string_view::npos) return sqlite3_result_int(ctx, 0);
  if (bytes) return sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(at) + 1);
  // Counts the bytes before the match that are not UTF-8 continuation bytes. In "éa", 'a' sits at
  // byte 2, one lead byte precedes it, and the result is 2.
  const auto characters = std::count_if(hay.begin(), hay.begin() + static_cast<long>(at),
                                        [](char c) { return (c & 0xC0) != 0x80; });
  sqlite3_result_int64(ctx, characters + 1);
}

void ReplaceFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return;
  const std::string_view text = TextArgument(argv[0]);
  const std::string_view from = TextArgument(argv[1]);
  // An empty search text leaves the first argument as it was, value and type included.
  if (from.empty()) return sqlite3_result_value(ctx, argv[0]);
  const std::string_view to = TextArgument(argv[2]);
  TBudgetWatch watch(ctx);
  std::string out;
  for (std::size_t i = 0;;) {
    bool spent = false;
    const std::size_t at = FindWatched(text, from, i, watch, spent);
    if (spent) return;
    // Copies the text between the previous match and this one, or the whole remainder once no
    // match is left.
    out.append(text.substr(i, at == std::string_view::npos ? std::string_view::npos : at - i));
    if (at == std::string_view::npos) break;
    out.append(to);
    i = at + from.size();
    // The output is checked after each replacement, so a short text with a long replacement fails
    // as too big once it passes the value limit.
    if (out.size() > static_cast<std::size_t>(TSqlService::kMaxValueSize)) {
      return sqlite3_result_error_toobig(ctx);
    }
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy before the local string goes away.
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// trim(text, set), ltrim and rtrim: the set's characters looked up in a hash, not one by one.
template <bool Left, bool Right>
void TrimFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return;
  const std::string_view text = TextArgument(argv[0]);
  const TCodePoints setPoints = CodePointsOf(TextArgument(argv[1]));
  // Repeated characters in the set collapse to one entry each.
  const std::unordered_set<std::int32_t> set(setPoints.begin(), setPoints.end());
  std::vector<std::size_t> offsets;
  const TCodePoints points = CodePointsOf(text, &offsets);
  std::size_t first = 0, last = points.size();
  while (Left && first < last && set.contains(points[first])) ++first;
  while (Right && last > first && set.contains(points[last - 1])) --last;
  // offsets maps code points back to bytes, and an index equal to the point count stands for the
  // text's end. For trim('xxabx', 'x'), first=2 and last=4, which give bytes 2..4, "ab".
  const std::size_t begin = first < points.size() ? offsets[first] : text.size();
  const std::size_t end = last < points.size() ? offsets[last] : text.size();
  sqlite3_result_text64(ctx, text.data() + begin, end - begin, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// A case-insensitive lookup in a fixed list; a null name is never listed.
template <std::size_t N>
bool Listed(const std::string_view (&list)[N], const char* name) {
  return name && std::any_of(std::begin(list), std::end(list),
                             [&](std::string_view entry) { return EqualsNoCase(entry, name); });
}

// A null database name passes. Any named schema other than main, such as temp, is refused.
bool IsClientTable(const char* table, const char* database) {
  return Listed(kClientTables, table) && (!database || std::string_view(database) == "main");
}

// The connection's limits: nothing to attach, short texts, shallow expressions.
void LimitConnection(sqlite3* db) {
  // This is the largest text or blob a value may hold; ReplaceFunction checks its output against
  // the same size.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, TSqlService::kMaxValueSize);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 4 * TSqlService::kMaxStatementSize);
  // With zero attachable databases every ATTACH fails.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 50);
  sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 16);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000);
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 100);
  // Triggers may not fire other triggers.
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
  // Defensive mode blocks writes to the schema and shadow tables. With an untrusted schema, views
  // and triggers may call only innocuous functions.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

}  // namespace

// out_of_time_ holds the same test as OnProgress, for the watched functions. The watchdog thread
// starts here and sleeps until a deadline is set.
TSqliteService::TSqliteService(std::string databaseId, std::chrono::milliseconds timeBudget)
    : TSqlService(std::move(databaseId), TSqlDialect::Sqlite),
      time_budget_(timeBudget),
      out_of_time_([this] { return interrupted_ || std::chrono::steady_clock::now() > deadline_; }),
      watchdog_([this] { Watch(); }) {}

// The watchdog is stopped and joined first, so it cannot interrupt the connection while it closes.
TSqliteService::~TSqliteService() {
  {
    std::lock_guard lock(watch_mutex_);
    watch_stop_ = true;
  }
  watch_wake_.notify_all();
  watchdog_.join();
  if (!db_) return;
  // A stop interrupts the connection, and an interrupted connection skips the checkpoint at close,
  // leaving the write-ahead log behind. One statement of our own clears the interruption first.
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  // Without the progress handler and authorizer, the cleanup statement can neither be stopped by
  // the old deadline nor denied.
  sqlite3_set_authorizer(db_, nullptr, nullptr);
  sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

bool TSqliteService::Open(const std::string& dataDir, std::string& error) {
  std::error_code ec;
  // A failure to create the directory is not reported here; opening the file then fails with
  // SQLite's message.
  std::filesystem::create_directories(dataDir, ec);
  const std::string path = (std::filesystem::path(dataDir) / "ferrolin.sqlite").string();
  std::lock_guard lock(mutex_);
  // On failure SQLite may still hand back a handle that carries the error text, so the text is
  // read before the handle is closed.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    error = "Cannot open database " + path + ": " + sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  // A lock held by another connection is waited on for up to 5 s before SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  // 64 << 20 bytes is 64 MiB, a limit for the whole process.
  sqlite3_hard_heap_limit64(kHeapLimit);
  char* message = nullptr;
  // Sorting and recursion stay in memory, under the heap limit, rather than in temporary files.
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA temp_store=MEMORY;", nullptr, nullptr,
                   nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = "Cannot create tables in " + path + ": " + (message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
  }
  // The schema is created before the authorizer is installed, because Admits denies every CREATE
  // action.
  LimitConnection(db_);
  AddWatchedFunctions();
  sqlite3_set_authorizer(db_, &TSqliteService::Authorize, this);
  // SQLite calls OnProgress every 1000 virtual machine steps; a nonzero return stops the statement
  // with SQLITE_INTERRUPT.
  sqlite3_progress_handler(db_, kProgressSteps, &TSqliteService::OnProgress, this);
  return true;
}

void TSqliteService::AddWatchedFunctions() {
  struct TFunction {
    const char* Name;
    int Arguments;
    void (*Call)(sqlite3_context*, int, sqlite3_value**);
  };
  // Each name and argument count is its own registration, and it replaces SQLite's built-in of the
  // same name and count on this connection.
  static constexpr TFunction kFunctions[] = {
      {"like", 2, &LikeFunction},
      {"like", 3, &LikeFunction},
      {"instr", 2, &InstrFunction},
      {"replace", 3, &ReplaceFunction},
      {"trim", 2, &TrimFunction<true, true>},
      {"ltrim", 2, &TrimFunction<true, false>},
      {"rtrim", 2, &TrimFunction<false, true>},
  };
  for (const TFunction& f : kFunctions) {
    // Each function gets &out_of_time_ as its user data, which TBudgetWatch reads back.
    sqlite3_create_function_v2(db_, f.Name, f.Arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                               &out_of_time_, f.Call, nullptr, nullptr, nullptr);
  }
}

// Runs on its own thread for the service's life. It sleeps while no deadline is set; otherwise it
// waits for the deadline or a change. It interrupts only when the same deadline is still set and
// has passed, so a deadline that Run has cleared or replaced is never acted on.
void TSqliteService::Watch() {
  std::unique_lock lock(watch_mutex_);
  while (!watch_stop_) {
    if (!watch_deadline_) {
      watch_wake_.wait(lock);
      continue;
    }
    const auto deadline = *watch_deadline_;
    watch_wake_.wait_until(lock, deadline);
    if (watch_deadline_ == deadline && std::chrono::steady_clock::now() >= deadline) {
      // Wherever the statement is, even inside one long step.
      sqlite3_interrupt(db_);
      // Cleared so that the same deadline does not fire a second time.
      watch_deadline_.reset();
    }
  }
}

// Run calls this with its deadline, and its scope guard with nullopt; the notify wakes Watch so it
// reads the new value.
void TSqliteService::SetWatch(std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::lock_guard lock(watch_mutex_);
    watch_deadline_ = deadline;
  }
  watch_wake_.notify_all();
}

// A denial is remembered in denied_, so Run reports the statement as not allowed whatever code
// prepare returns.
int TSqliteService::Authorize(void* self, int action, const char* a, const char* b,
                              const char* database, const char*) {
  auto& service = *static_cast<TSqliteService*>(self);
  if (service.Admits(action, a, b, database)) return SQLITE_OK;
  service.denied_ = true;
  return SQLITE_DENY;
}

bool TSqliteService::Admits(int action, const char* a, const char* b, const char* database) {
  switch (action) {
    case SQLITE_SELECT:
      // statement_kind_seen_ records a SELECT or a write to a client table; Run refuses any
      // prepared statement that lacks one.
      statement_kind_seen_ = true;
      return true;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
      statement_kind_seen_ = statement_kind_seen_ || IsClientTable(a, database);
      return IsClientTable(a, database);
    case SQLITE_READ:
      // A read of no column (count(*)) of a subquery or a common table expression names no
      // schema; the schema's own tables stay closed.
      return IsClientTable(a, database) ||
             (!database && b && !*b && a && !std::string_view(a).starts_with("sqlite_"));
    // For a function action, b holds the function's name.
    case SQLITE_FUNCTION:
      return Listed(kPlainFunctions, b);
    case SQLITE_RECURSIVE:  // ended by the time budget like any other long statement
      return true;
    default:
      return false;
  }
}

// Tests the same state as out_of_time_.
int TSqliteService::OnProgress(void* self) {
  const auto& service = *static_cast<TSqliteService*>(self);
  return service.interrupted_ || std::chrono::steady_clock::now() > service.deadline_;
}

void TSqliteService::Interrupt() {
  interrupted_ = true;
  // Safe from any thread while the connection is open; the service outlives its callers.
  if (db_) sqlite3_interrupt(db_);
}

// A stop and a spent budget both map to kOutOfTime, told apart only by the message. Failures of
// the file itself are also counted in the node's database error metric.
TSqlOutcome TSqliteService::StepFailure(int rc) const {
  if (rc == SQLITE_INTERRUPT) {
    if (interrupted_) return {false, 0, kOutOfTime, "The node is stopping."};
    return {false, 0, kOutOfTime, "The statement ran out of time."};
  }
  if (IsLinkFailure(rc)) NodeMetrics().DatabaseError();
  return {false, 0, kStatementError, sqlite3_errmsg(db_)};
}

TSqlOutcome TSqliteService::Run(const TSqlStatement& statement, TSqlResultSet* rows) {
  const std::string& sql = statement.Text;
  // mutex_ also serializes Run with Open.
  std::lock_guard lock(mutex_);
  if (!db_) return {false, 0, kStatementError, "Database not open."};
  if (interrupted_) return {false, 0, kOutOfTime, "The node is stopping."};
  // deadline_ is read by OnProgress and the watched functions between steps; the watchdog covers
  // the time spent inside a single step.
  deadline_ = std::chrono::steady_clock::now() + time_budget_;
  SetWatch(deadline_);
  // The guard clears the watch on every return path, so this deadline never interrupts a later
  // statement.
  const std::unique_ptr<TSqliteService, void (*)(TSqliteService*)> unwatch(
      this, [](TSqliteService* self) { self->SetWatch(std::nullopt); });
  // Reset before prepare, which is where the authorizer runs and sets both flags.
  statement_kind_seen_ = false;
  denied_ = false;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int prepared =
      sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, sqlite3_finalize);
  // A denial may surface as SQLITE_AUTH or only through denied_. A statement that prepares but
  // marks no SELECT and no client-table write is refused as well.
  if (denied_ || prepared == SQLITE_AUTH ||
      (prepared == SQLITE_OK && stmt && !statement_kind_seen_)) {
    return {false, 0, kNotAllowed, "The statement is not allowed."};
  }
  if (prepared != SQLITE_OK) return StepFailure(prepared);
  // tail points past the first statement; only blanks and one ';' may follow it, so "SELECT 1;
  // SELECT 2" is refused.
  const std::string rest = Trim(std::string_view(tail, sql.c_str() + sql.size() - tail));
  // A null stmt means the text held only blanks or comments.
  if (!stmt || !(rest.empty() || rest == ";")) {
    return {false, 0, kNotOneStatement, "Exactly one statement is allowed."};
  }
  const int columns = sqlite3_column_count(stmt);
  // A caller that wants rows must send a read-only statement with columns; an INSERT ... RETURNING
  // has columns but is not read-only.
  if (rows && (columns == 0 || !sqlite3_stmt_readonly(stmt))) {
    return {false, 0, kNotAQuery, "The statement is not a query."};
  }
  if (rows) {
    for (int c = 0; c < columns; ++c) {
      // An expression column has no declared type, so its type is empty.
      const char* type = sqlite3_column_decltype(stmt, c);
      rows->Columns.push_back({sqlite3_column_name(stmt, c), type ? type : ""});
    }
  }
  int rc;
  std::size_t resultSize = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!rows) continue;
    auto& row = rows->Rows.emplace_back();
    for (int c = 0; c < columns; ++c) {
      // The type first: asking for the size of a number would turn it into text.
      const int type = sqlite3_column_type(stmt, c);
      // Each value counts 8 bytes plus its text or blob length. A row with an integer and a
      // 10-byte text adds 8 + 18 = 26.
      resultSize += 8 + (type == SQLITE_TEXT || type == SQLITE_BLOB
                             ? static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))
                             : 0);
      switch (type) {
        case SQLITE_INTEGER:
          row.emplace_back(std::int64_t{sqlite3_column_int64(stmt, c)});
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(stmt, c));
          break;
        case SQLITE_TEXT:
          row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                       sqlite3_column_bytes(stmt, c)));
          break;
        case SQLITE_BLOB: {
          const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, c));
          // A zero-length blob may come back as a null pointer, hence the empty fallback.
          row.emplace_back(TSqlBlob{std::string(data ? data : "", sqlite3_column_bytes(stmt, c))});
          break;
        }
        default:
          row.emplace_back(std::monostate{});
      }
    }
    // Checked after each whole row; the rows gathered so far are dropped, not returned in part.
    if (resultSize > kMaxResultSize) {
      *rows = {};
      return {false, 0, kResultTooLarge, "The result is too large."};
    }
  }
  // Any other code, including SQLITE_INTERRUPT from the budget or the watchdog, discards the rows
  // gathered so far.
  if (rc != SQLITE_DONE) {
    if (rows) *rows = {};
    return StepFailure(rc);
  }
  // For a query the count is the number of rows returned.
  if (rows) return {true, static_cast<std::int32_t>(rows->Rows.size()), {}, {}};
  // A query sent as a command changes nothing; -1 says so, as the client's database layer would.
  return {true, sqlite3_stmt_readonly(stmt) ? -1 : sqlite3_changes(db_), {}, {}};
}

}  // namespace ferrolin
