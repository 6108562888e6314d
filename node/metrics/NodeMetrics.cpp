/*
 * Counts what the node does as the serving code reports it, and writes those series to a
 * TMetricsWriter along with gauges that are read from the connection table and the cluster loads
 * at scrape time. A succeeded ExecuteSQL task is matched against the three upgrade-window
 * prefixes, and the first one that matches decides what it counts. Installation rows, together
 * with query results passed to NoteProvinces, fill a province book keyed by computer code and
 * guarded by a mutex. WriteSessionMetrics reads that book through ProvinceOf. TBoundedCounts caps
 * how many distinct label values the session and cluster series can show. NodeMetrics() returns
 * the one instance each process uses.
 */
#include "node/metrics/NodeMetrics.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/SqlResultSet.h"
#include "platform/CodePage.h"

namespace ferrolin {
namespace {

// The upgrade window's statements, as the client builds them: a log row (its text last, and
// "升级成功！" on success), and the version an upgrade reached.
constexpr std::string_view kLogRow = "insert into Table_updatelog(computer_code,errtxt) values(";
// Matched with ends_with against the whole statement, so a log row counts as a success only when
// it ends with exactly this text.
constexpr std::string_view kSuccessText = ",'升级成功！')";
// The version label is the text right after this prefix, up to the next quote.
constexpr std::string_view kVersionRecorded =
    "update Table_installation set update_time=getdate(),xzver='";
// A client's first sign-in records its computer with its province.
constexpr std::string_view kInstallationRow = "insert into Table_installation(";

// Case-insensitive prefix test, byte by byte. A text shorter than the prefix never matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Each table is indexed by the value of its enum (TMetricsPort, TRefusal, TSignInResult), so its
// order must follow the enum's declaration order.
const char* const kPortNames[] = {"addressing", "task", "message", "metrics"};
const char* const kRefusalNames[] = {"allowlist", "caps", "rights", "throttle"};
const char* const kSignInNames[] = {"ok", "failed", "throttled"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into `text` itself, so the result lives only as long as the text it came from.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The values of "insert into Table_installation(columns) values(values)" by column name (in lower
// case), quoted literals as they read ('' is a quote); nothing when the statement reads otherwise.
std::optional<std::map<std::string, std::string>> InstallationRow(std::string_view sql) {
  // Worked example: "insert into Table_installation(Computer_Code, pro) values('A1', 'x''y')"
  // yields {"computer_code": "A1", "pro": "x'y"}.
  if (!StartsWithNoCase(sql, kInstallationRow)) return std::nullopt;
  sql.remove_prefix(kInstallationRow.size());
  // The column list ends at the first ')' after the prefix.
  const std::size_t close = sql.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string> columns;
  // Splits on commas, then trims and lower-cases each name. An empty list yields one empty name.
  for (std::string_view list = sql.substr(0, close);;) {
    const std::size_t comma = list.find(',');
    columns.push_back(Lower(Trimmed(list.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  sql = Trimmed(sql.substr(close + 1));
  if (!StartsWithNoCase(sql, "values")) return std::nullopt;
  // Skips the six letters of "values". The match above was case-insensitive, so "VALUES" passes
  // too.
  sql = Trimmed(sql.substr(6));
  if (sql.empty() || sql.front() != '(') return std::nullopt;
  std::size_t i = 1;
  std::map<std::string, std::string> row;
  // Reads one value per column, in column order. Once each column has a value, the rest of the
  // statement is not read.
  for (const std::string& column : columns) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string value;
    if (i < sql.size() && sql[i] == '\'') {
      for (++i;; ++i) {
        // A literal without a closing quote makes the whole statement unreadable.
        if (i >= sql.size()) return std::nullopt;
        if (sql[i] != '\'') {
          value += sql[i];
        } else if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          // A doubled quote appends one quote; the post-increment and the loop's ++i step over
          // both.
          value += sql[i++];
        } else {
          break;
        }
      }
      // Steps past the closing quote.
      ++i;
    } else {
      // A function call or a number: up to the comma or parenthesis that ends it.
      int depth = 0;
      // Depth counts nested parentheses, so a call such as getdate() is kept whole, including any
      // commas inside it. Spaces before the ending comma stay in the value.
      for (; i < sql.size() && (depth > 0 || (sql[i] != ',' && sql[i] != ')')); ++i) {
        depth += sql[i] == '(' ? 1 : sql[i] == ')' ? -1 : 0;
        value += sql[i];
      }
    }
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    // Every value must be followed by ',' or ')'. Anything else rejects the statement.
    if (i >= sql.size() || (sql[i] != ',' && sql[i] != ')')) return std::nullopt;
    ++i;
    // If a column is named twice, it keeps its last value.
    row[column] = std::move(value);
  }
  return row;
}

double SecondsSince(TNodeMetrics::TClock::time_point began) {
  return std::chrono::duration<double>(TNodeMetrics::TClock::now() - began).count();
}

}  // namespace

// Every series a rule may watch is created at construction.
TNodeMetrics::TNodeMetrics() {
  // Every series a rule may watch exists from the start, at zero.
  for (const char* name : kSignInNames) signIns_.With({name});
  for (const char* name : kRefusalNames) refusals_.With({name});
  fileBlocks_.With({});
  upgradeRows_.With({"success"});
  upgradeRows_.With({"failure"});
  pushes_.With({});
  deliveries_.With({});
  pushSeconds_.With({});
  databaseErrors_.With({});
  // Caches each port's counter, so ReceivedBytes and SentBytes index an array by TMetricsPort
  // instead of looking up a label on every read or write.
  for (int i = 0; i < kPorts; ++i) {
    received_[i] = &receivedBytes_.With({kPortNames[i]});
    sent_[i] = &sentBytes_.With({kPortNames[i]});
  }
}

void TNodeMetrics::SignIn(TSignInResult result) {
  signIns_.With({kSignInNames[static_cast<int>(result)]}).Add();
  // A throttled sign-in is counted in both families.
  if (result == TSignInResult::Throttled) Refuse(TRefusal::Throttle);
}

void TNodeMetrics::Refuse(TRefusal reason) {
  refusals_.With({kRefusalNames[static_cast<int>(reason)]}).Add();
}

void TNodeMetrics::Task(const TTaskRequest& run, bool succeeded, TClock::time_point began) {
  // The task label is the task id's wire number.
  const std::string task = std::to_string(ToWire(run.TaskId));
  tasks_.With({task, succeeded ? "ok" : "failed"}).Add();
  // Duration is observed for failed and succeeded tasks alike. Only successes go on to the
  // file-block and upgrade counts.
  taskSeconds_.With({task}).Observe(SecondsSince(began));
  if (!succeeded) return;
  if (run.TaskId == TTaskId::FileBlock) fileBlocks_.With({}).Add();
  if (run.TaskId == TTaskId::ExecuteSQL) {
    // The statement arrives as wide text and is converted to UTF-8 before the prefix tests.
    CountUpgradeStatement(WideToUtf8(run.Parcel.GetWideStringGoods("SQLCommand")));
  }
}

void TNodeMetrics::CountUpgradeStatement(const std::string& sql) {
  // The checks run in order: installation row, then log row, then recorded version. The first
  // match wins.
  if (const auto row = InstallationRow(sql)) {
    const auto code = row->find("computer_code"), province = row->find("pro");
    // Only a row that holds both computer_code and pro updates the book.
    if (code != row->end() && province != row->end()) NoteProvince(code->second, province->second);
  } else if (StartsWithNoCase(sql, kLogRow)) {
    upgradeRows_.With({sql.ends_with(kSuccessText) ? "success" : "failure"}).Add();
  } else if (StartsWithNoCase(sql, kVersionRecorded)) {
    const std::size_t begin = kVersionRecorded.size();
    // Worked example: "...xzver='2.1' where ..." gives the label "2.1". Without a closing quote,
    // find returns npos, and substr takes the rest of the statement.
    upgradedVersions_.With({sql.substr(begin, sql.find('\'', begin) - begin)}).Add();
  }
}

void TNodeMetrics::DatabaseError() {
  databaseErrors_.With({}).Add();
  // Stored as Unix seconds in a double. Write skips the series while it is 0.
  lastDatabaseError_ =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void TNodeMetrics::NoteProvinces(const TSqlResultSet& rows) {
  std::optional<std::size_t> code, province;
  // Column names are compared in lower case, so the query's own casing does not matter.
  for (std::size_t c = 0; c < rows.Columns.size(); ++c) {
    const std::string name = Lower(rows.Columns[c].Name);
    if (name == "computer_code") code = c;
    if (name == "pro") province = c;
  }
  if (!code || !province) return;
  for (const auto& row : rows.Rows) {
    // Only string cells are used, so a row whose code or province cell holds any other kind of
    // value is skipped.
    const auto* codeText = std::get_if<std::string>(&row[*code]);
    const auto* provinceText = std::get_if<std::string>(&row[*province]);
    if (codeText && provinceText) NoteProvince(*codeText, *provinceText);
  }
}

void TNodeMetrics::NoteProvince(const std::string& computerCode, const std::string& province) {
  // An empty computer code is ignored. An empty province removes the code's entry.
  if (computerCode.empty()) return;
  std::lock_guard lock(provincesMutex_);
  if (province.empty()) {
    provinces_.erase(computerCode);
    return;
  }
  if (provinces_.size() >= kMaxProvinceBook && !provinces_.contains(computerCode)) {
    // When the book is full and the code is new, the map's first entry in iteration order is
    // dropped. That is an arbitrary code, not the oldest, and the drop keeps the size at
    // kMaxProvinceBook.
    provinces_.erase(provinces_.begin());
  }
  provinces_[computerCode] = province;
}

std::optional<std::string> TNodeMetrics::ProvinceOf(const std::string& computerCode) const {
  std::lock_guard lock(provincesMutex_);
  const auto it = provinces_.find(computerCode);
  if (it == provinces_.end()) return std::nullopt;
  // Returns a copy made while the lock is held.
  return it->second;
}

void TNodeMetrics::Push(std::size_t connections, TClock::time_point began) {
  pushes_.With({}).Add();
  // Adds the number of connections the notice reached; a push that reached none adds 0.
  deliveries_.With({}).Add(connections);
  pushSeconds_.With({}).Observe(SecondsSince(began));
}

void TNodeMetrics::Write(TMetricsWriter& writer) const {
  signIns_.Write(writer);
  refusals_.Write(writer);
  tasks_.Write(writer);
  taskSeconds_.Write(writer);
  fileBlocks_.Write(writer);
  upgradeRows_.Write(writer);
  upgradedVersions_.Write(writer);
  pushes_.Write(writer);
  deliveries_.Write(writer);
  pushSeconds_.Write(writer);
  receivedBytes_.Write(writer);
  sentBytes_.Write(writer);
  // The busy-workers gauge is a single TGauge, not a family, so its family line and sample are
  // written here.
  writer.Family("ferrolin_node_task_workers_busy", "Task workers running a task now.", "gauge");
  writer.Sample("ferrolin_node_task_workers_busy", {}, workersBusy_.Value());
  databaseErrors_.Write(writer);
  // Absent until the first error: a time of 0 would read as an error long ago.
  if (const double last = lastDatabaseError_; last > 0) {
    writer.Family("ferrolin_node_database_last_error_timestamp_seconds",
                  "When the database link last failed, in Unix time.", "gauge");
    writer.Sample("ferrolin_node_database_last_error_timestamp_seconds", {}, last);
  }
}

namespace {

// Counts under at most `cap` names apart; the rest as "other". "unknown" and "other" are always
// shown apart.
class TBoundedCounts {
 public:
  explicit TBoundedCounts(std::size_t cap) : cap_(cap) {}
  void Add(std::string name, std::int64_t n = 1) {
    // "unknown", "other" and names already counted do not use up the cap. Worked example with cap
    // 2: a, b, c, a gives a=2, b=1, other=1.
    if (name != "unknown" && name != "other" && !counts_.contains(name)) {
      if (named_ == cap_) {
        name = "other";
      } else {
        ++named_;
      }
    }
    // counts_ is a std::map, so samples are written in name order.
    counts_[name] += n;
  }
  void Write(TMetricsWriter& writer, std::string_view metric, std::string_view label) const {
    for (const auto& [name, count] : counts_) writer.Sample(metric, {{label, name}}, count);
  }

 private:
  std::size_t cap_, named_ = 0;
  std::map<std::string, std::int64_t> counts_;
};

}  // namespace

void WriteSessionMetrics(TMetricsWriter& writer, const TConnectionTable& connections,
                         const TNodeMetrics& metrics) {
  std::int64_t connected = 0, signedIn = 0;
  TBoundedCounts versions(kMaxVersionSeries), provinces(kMaxProvinceSeries);
  connections.ForEach([&](const TConnectionRecord& record) {
    // A connection with no session that no property task has vouched for counts as connected.
    // Every other connection counts as signed in and is broken down by version and province.
    if (record.SessionId == 0 && !record.Vouched) {
      ++connected;
      return;
    }
    ++signedIn;
    versions.Add(record.RoleId.empty() ? "unknown" : BoundedLabelValue(record.RoleId));
    const auto province =
        record.StrProp.empty() ? std::nullopt : metrics.ProvinceOf(record.StrProp);
    provinces.Add(province ? BoundedLabelValue(*province) : "unknown");
  });
  writer.Family("ferrolin_node_sessions", "Message connections, by whether they signed in.",
                "gauge");
  writer.Sample("ferrolin_node_sessions", {{"state", "connected"}}, connected);
  writer.Sample("ferrolin_node_sessions", {{"state", "signed_in"}}, signedIn);
  writer.Family("ferrolin_node_client_versions",
                "Signed-in sessions by the client version (role id) they gave.", "gauge");
  versions.Write(writer, "ferrolin_node_client_versions", "version");
  writer.Family("ferrolin_node_client_provinces",
                "Signed-in sessions by the province their client recorded for its computer.",
                "gauge");
  provinces.Write(writer, "ferrolin_node_client_provinces", "province");
}

void WriteClusterLoads(TMetricsWriter& writer, const std::vector<TNodeLoad>& loads) {
  TBoundedCounts byName(kMaxVersionSeries);
  // Adds each node's connection count as n, so nodes that share a name add up, and names past the
  // cap merge into "other".
  for (const auto& load : loads) byName.Add(BoundedLabelValue(load.Name), load.Connections);
  writer.Family("ferrolin_node_cluster_node_connections",
                "Live connections of each node of the cluster, by its node_name.", "gauge");
  byName.Write(writer, "ferrolin_node_cluster_node_connections", "node");
}

TNodeMetrics& NodeMetrics() {
  // A function-local static, built on its first call. C++ makes that first initialization safe
  // across threads.
  static TNodeMetrics metrics;
  return metrics;
}

}  // namespace ferrolin
