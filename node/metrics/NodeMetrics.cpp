#include "node/metrics/NodeMetrics.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>

#include "platform/CodePage.h"

namespace ferrolin {
namespace {

// The upgrade window's statements, as the client builds them: a log row (its text last, and
// "升级成功！" on success), and the version an upgrade reached.
constexpr std::string_view kLogRow = "insert into Table_updatelog(computer_code,errtxt) values(";
constexpr std::string_view kSuccessText = ",'升级成功！')";
constexpr std::string_view kVersionRecorded =
    "update Table_installation set update_time=getdate(),xzver='";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

const char* const kPortNames[] = {"addressing", "task", "message", "metrics"};
const char* const kRefusalNames[] = {"allowlist", "caps", "rights", "throttle"};
const char* const kSignInNames[] = {"ok", "failed", "throttled"};

double SecondsSince(TNodeMetrics::TClock::time_point began) {
  return std::chrono::duration<double>(TNodeMetrics::TClock::now() - began).count();
}

}  // namespace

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
  for (int i = 0; i < kPorts; ++i) {
    received_[i] = &receivedBytes_.With({kPortNames[i]});
    sent_[i] = &sentBytes_.With({kPortNames[i]});
  }
}

void TNodeMetrics::SignIn(TSignInResult result) {
  signIns_.With({kSignInNames[static_cast<int>(result)]}).Add();
  if (result == TSignInResult::Throttled) Refuse(TRefusal::Throttle);
}

void TNodeMetrics::Refuse(TRefusal reason) {
  refusals_.With({kRefusalNames[static_cast<int>(reason)]}).Add();
}

void TNodeMetrics::Task(const TTaskRequest& run, bool succeeded, TClock::time_point began) {
  const std::string task = std::to_string(ToWire(run.TaskId));
  tasks_.With({task, succeeded ? "ok" : "failed"}).Add();
  taskSeconds_.With({task}).Observe(SecondsSince(began));
  if (!succeeded) return;
  if (run.TaskId == TTaskId::FileBlock) fileBlocks_.With({}).Add();
  if (run.TaskId == TTaskId::ExecuteSQL) {
    CountUpgradeStatement(WideToUtf8(run.Parcel.GetWideStringGoods("SQLCommand")));
  }
}

void TNodeMetrics::CountUpgradeStatement(const std::string& sql) {
  if (StartsWithNoCase(sql, kLogRow)) {
    upgradeRows_.With({sql.ends_with(kSuccessText) ? "success" : "failure"}).Add();
  } else if (StartsWithNoCase(sql, kVersionRecorded)) {
    const std::size_t begin = kVersionRecorded.size();
    upgradedVersions_.With({sql.substr(begin, sql.find('\'', begin) - begin)}).Add();
  }
}

void TNodeMetrics::Push(std::size_t connections, TClock::time_point began) {
  pushes_.With({}).Add();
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
  writer.Family("ferrolin_node_task_workers_busy", "Task workers running a task now.", "gauge");
  writer.Sample("ferrolin_node_task_workers_busy", {}, workersBusy_.Value());
}

void WriteSessionMetrics(TMetricsWriter& writer, const TConnectionTable& connections) {
  std::int64_t connected = 0, signedIn = 0;
  std::map<std::string, std::int64_t> versions;
  std::size_t named = 0;  // versions shown apart: "unknown" and "other" always are
  connections.ForEach([&](const TConnectionRecord& record) {
    if (record.SessionId == 0 && !record.Vouched) {
      ++connected;
      return;
    }
    ++signedIn;
    std::string version = record.RoleId.empty() ? "unknown" : BoundedLabelValue(record.RoleId);
    if (version != "unknown" && version != "other" && !versions.contains(version)) {
      if (named == kMaxVersionSeries) {
        version = "other";
      } else {
        ++named;
      }
    }
    ++versions[version];
  });
  writer.Family("ferrolin_node_sessions", "Message connections, by whether they signed in.",
                "gauge");
  writer.Sample("ferrolin_node_sessions", {{"state", "connected"}}, connected);
  writer.Sample("ferrolin_node_sessions", {{"state", "signed_in"}}, signedIn);
  writer.Family("ferrolin_node_client_versions",
                "Signed-in sessions by the client version (role id) they gave.", "gauge");
  for (const auto& [version, count] : versions) {
    writer.Sample("ferrolin_node_client_versions", {{"version", version}}, count);
  }
}

TNodeMetrics& NodeMetrics() {
  static TNodeMetrics metrics;
  return metrics;
}

}  // namespace ferrolin
