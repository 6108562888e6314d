// The SQL tasks, ExecuteSQL (a command) and QueryDataset (a query), on the node's database
// (node/sql/SqlService.h): the client credentials run only the statements on the node's list
// within a budget a minute; operators run any statement the engine's sandbox admits.

#include <condition_variable>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PackStream.h"
#include "middleware/formats/Recordset.h"
#include "node/core/NodeServices.h"
#include "node/core/PollLoop.h"
#include "node/core/ServiceText.h"
#include "node/core/SignInThrottle.h"
#include "node/core/TaskHandler.h"
#include "node/metrics/NodeMetrics.h"
#include "node/sql/OpenSqlService.h"
#include "node/sql/SqlBudget.h"
#include "node/sql/SqlJobQueue.h"
#include "node/sql/StatementAllowlist.h"

namespace ferrolin {
namespace {

std::string TypeOfValue(const TSqlValue& value) {
  if (std::holds_alternative<std::int64_t>(value)) return "i8";
  if (std::holds_alternative<double>(value)) return "float";
  if (std::holds_alternative<TSqlBlob>(value)) return "bin.hex";
  return "string";
}

// The column's type in the recordset: from its declaration, else from its first non-NULL value.
std::string ColumnDataType(const TSqlResultSet& rows, std::size_t column) {
  std::string declared = rows.Columns[column].DeclaredType;
  std::transform(declared.begin(), declared.end(), declared.begin(), ::toupper);
  if (declared.find("INT") != std::string::npos) return "i8";
  if (declared.find("DATE") != std::string::npos || declared.find("TIME") != std::string::npos) {
    return "dateTime";
  }
  if (declared.find("REAL") != std::string::npos || declared.find("FLOA") != std::string::npos ||
      declared.find("DOUB") != std::string::npos) {
    return "float";
  }
  if (declared.find("BLOB") != std::string::npos) return "bin.hex";
  if (!declared.empty()) return "string";
  for (const auto& row : rows.Rows) {
    if (!std::holds_alternative<std::monostate>(row[column])) return TypeOfValue(row[column]);
  }
  return "string";
}

// A value of any kind as plain text (bytes stay bytes).
std::string TextOf(const TSqlValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return FormatFloat(*d);
  if (const auto* b = std::get_if<TSqlBlob>(&value)) return b->Bytes;
  if (const auto* t = std::get_if<std::string>(&value)) return *t;
  return {};
}

// The lexical form of a value in a column of `type`.
TRecordsetValue Lexical(const TSqlValue& value, const std::string& type) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return FormatFloat(*d);
  if (const auto* b = std::get_if<TSqlBlob>(&value)) return FormatBinHex(b->Bytes);
  std::string text = std::get<std::string>(value);
  // The database keeps "YYYY-MM-DD HH:MM:SS"; the recordset's dates have a "T" in between.
  if (type == "dateTime" && text.size() >= 19 && text[10] == ' ') text[10] = 'T';
  return text;
}

std::string RecordsetXmlOf(const TSqlResultSet& rows) {
  TRecordset recordset;
  std::vector<std::string> types;
  for (std::size_t c = 0; c < rows.Columns.size(); ++c) {
    TRecordsetField field;
    field.Name = rows.Columns[c].Name;
    field.DataType = ColumnDataType(rows, c);
    types.push_back(field.DataType);
    recordset.AddField(std::move(field));
  }
  for (const auto& row : rows.Rows) {
    TRecordsetRow values;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // SQLite lets a column hold any kind of value; what does not fit the column travels as text.
      const bool fits = std::holds_alternative<std::monostate>(row[c]) ||
                        types[c] == TypeOfValue(row[c]) ||
                        (types[c] == "dateTime" && std::holds_alternative<std::string>(row[c]));
      values.push_back(
          Lexical(fits ? row[c] : TSqlValue(TextOf(row[c])), fits ? types[c] : "string"));
    }
    recordset.AppendRow(std::move(values));
  }
  return RecordsetToXml(recordset);
}

// Clients' statements are checked on the loop (a cheap shape match and the session's budget);
// what passes runs on the SQL workers, apart from the task workers, so that slow statements never
// hold up file and INI tasks. PostgreSQL's inserts and updates may run from the loop itself.
class TSqlTasks : public TTaskHandler {
 public:
  // Statements waiting for an SQL worker at most, and how long the oldest may have waited for a
  // new one to be let in; past either, tasks are answered as busy (node/sql/SqlJobQueue.h).
  static constexpr std::size_t kMaxQueued = 4096;
  static constexpr std::chrono::seconds kMaxWait{3};

  explicit TSqlTasks(TNodeServices& node)
      : compress_mode_(node.Settings().CompressMode),
        budget_(node.Settings().SqlTasksPerMinute, node.Settings().SqlRowsPerMinute) {
    const TNodeSettings& settings = node.Settings();
    std::string error;
    auto allowlist = ClientStatementsOf(settings, error);
    if (!allowlist) throw std::runtime_error(error);
    allowlist_ = std::make_unique<TStatementAllowlist>(std::move(*allowlist));
    service_ = OpenSqlService(settings.DataDir, settings.Database,
                              std::chrono::seconds(settings.SqlTimeLimitSeconds), error);
    if (!service_) throw std::runtime_error(error);
    loop_ = node.Loop();
    if (!loop_) return;
    commands_on_loop_ = service_->AttachLoop(*loop_);
    // A PostgreSQL service runs one statement at a time: each worker past the first gets
    // connections of its own, so that a node runs as many at once as it has workers. SQLite's one
    // file takes one writer: there the workers share the service.
    for (int i = 1; i < settings.SqlWorkers && !settings.Database.empty(); ++i) {
      auto own = OpenSqlService(settings.DataDir, settings.Database,
                                std::chrono::seconds(settings.SqlTimeLimitSeconds), error);
      if (!own) throw std::runtime_error(error);
      worker_services_.push_back(std::move(own));
    }
    for (int i = 0; i < settings.SqlWorkers; ++i) {
      TSqlService& service =
          i == 0 || worker_services_.empty() ? *service_ : *worker_services_[i - 1];
      workers_.emplace_back([this, &service] { WorkerLoop(service); });
    }
  }

  ~TSqlTasks() override {
    {
      std::lock_guard lock(jobs_mutex_);
      stopping_ = true;
    }
    jobs_ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  void Execute(TTaskRequest& request, TKvParcel& response) override {
    if (auto refused = Check(request)) return Refuse(response, *refused);
    Run(*service_, request, response);
  }

  void Interrupt() override {
    service_->Interrupt();
    for (auto& service : worker_services_) service->Interrupt();
  }

  bool RunsOnLoop(TTaskId) const override { return loop_ != nullptr; }

  bool StartOnLoop(TTaskRequest& request, TKvParcel& response,
                   std::function<void()> done) override {
    if (auto refused = Check(request)) {
      Refuse(response, *refused);
      loop_->Post(std::move(done));
      return true;
    }
    if (request.TaskId == TTaskId::ExecuteSQL && !request.Operator && commands_on_loop_ &&
        service_->StartCommand(DatabaseOf(request), CommandOf(request),
                               [this, &request, &response, done](const TSqlOutcome& outcome) {
                                 Counted(request, outcome);
                                 AnswerCommand(response, outcome);
                                 done();
                               })) {
      return true;
    }
    {
      std::lock_guard lock(jobs_mutex_);
      const auto now = TJobs::TClock::now();
      if (jobs_.Admits(now)) {
        jobs_.Push(
            [this, &request, &response, done = std::move(done)](TSqlService& service) mutable {
              try {
                Run(service, request, response);
              } catch (const std::exception& e) {
                response.Clear();
                SetTaskFailure(response, TSqlService::kStatementError,
                               std::string("Task failed: ") + e.what());
              }
              loop_->Post(std::move(done));
            },
            now);
        jobs_ready_.notify_one();
        return true;
      }
    }
    SetTaskFailure(response, TSqlService::kUnavailable, "The node is busy; try again later.");
    loop_->Post(std::move(done));
    return true;
  }

 private:
  static std::string CommandOf(TTaskRequest& request) {
    return Utf8FromWide(request.Parcel.GetWideStringGoods("SQLCommand"));
  }
  static std::string QueryOf(TTaskRequest& request) {
    return Utf8FromWide(request.Parcel.GetWideStringGoods("SqlCommand"));
  }
  static std::string DatabaseOf(TTaskRequest& request) {
    return request.Parcel.GetDecryptedGoods("DatabaseId");
  }
  static std::string StatementOf(TTaskRequest& request) {
    return request.TaskId == TTaskId::ExecuteSQL ? CommandOf(request) : QueryOf(request);
  }
  // Whose budget a task spends: its session's, else its address's.
  static std::string BudgetKeyOf(const TTaskRequest& request) {
    if (request.SessionConnectionId != 0) {
      return "session " + std::to_string(request.SessionConnectionId);
    }
    return "address " + AddressOfPeer(request.PeerAddress);
  }

  // A client's statement that must not run: not on the list, or over the session's budget.
  // Operators run any statement the database lets them.
  std::optional<TSqlOutcome> Check(TTaskRequest& request) {
    if (request.Operator) return std::nullopt;
    if (!allowlist_->Admits(StatementOf(request))) {
      NodeMetrics().Refuse(TRefusal::Allowlist);
      return TSqlOutcome{false, 0, TSqlService::kNotAllowed,
                         "The statement is not one this node runs for clients; other statements "
                         "need operator credentials."};
    }
    if (std::string spent = budget_.Take(BudgetKeyOf(request), TSqlBudget::TClock::now());
        !spent.empty()) {
      NodeMetrics().Refuse(TRefusal::Caps);
      return TSqlOutcome{false, 0, TSqlService::kOverBudget, spent};
    }
    return std::nullopt;
  }

  void Counted(const TTaskRequest& request, const TSqlOutcome& outcome) {
    if (request.Operator || !outcome.Ok) return;
    budget_.Wrote(BudgetKeyOf(request), outcome.RecordsAffected, TSqlBudget::TClock::now());
  }

  void Run(TSqlService& service, TTaskRequest& request, TKvParcel& response) {
    if (request.TaskId == TTaskId::ExecuteSQL) {
      const TSqlOutcome outcome = service.Execute(DatabaseOf(request), CommandOf(request));
      Counted(request, outcome);
      return AnswerCommand(response, outcome);
    }
    TSqlResultSet rows;
    const auto outcome = service.Query(DatabaseOf(request), QueryOf(request), rows);
    if (!outcome.Ok) return Refuse(response, outcome);
    if (!request.Operator) NodeMetrics().NoteProvinces(rows);
    TMemoryStream xml(RecordsetXmlOf(rows)), packed;
    rows = {};
    if (!PackStream(compress_mode_, xml, packed)) {
      return SetTaskFailure(response, TSqlService::kStatementError, "Compress the dataset failed.");
    }
    response.PutBooleanGoods("ProcessResult", true);
    if (!response.PutStreamGoods("Dataset", &packed)) {
      SetTaskFailure(response, TSqlService::kStatementError, "The dataset is too large.");
    }
  }

  void WorkerLoop(TSqlService& service) {
    for (;;) {
      std::optional<TJob> job;
      {
        std::unique_lock lock(jobs_mutex_);
        jobs_ready_.wait(lock, [this] { return stopping_ || !jobs_.Empty(); });
        if (stopping_) return;
        job = jobs_.Take();
      }
      (*job)(service);
    }
  }

  static void AnswerCommand(TKvParcel& response, const TSqlOutcome& outcome) {
    if (!outcome.Ok) return Refuse(response, outcome);
    response.PutBooleanGoods("ProcessResult", true);
    response.PutIntegerGoods("RecordsAffected", outcome.RecordsAffected);
  }

  static void Refuse(TKvParcel& response, const TSqlOutcome& outcome) {
    SetTaskFailure(response, outcome.ErrorCode, ClientText(outcome.ErrorText));
  }

  std::string compress_mode_;
  std::unique_ptr<TStatementAllowlist> allowlist_;
  TSqlBudget budget_;
  std::unique_ptr<TSqlService> service_;
  // On PostgreSQL the services of the workers past the first; empty on SQLite.
  std::vector<std::unique_ptr<TSqlService>> worker_services_;
  TPollLoop* loop_ = nullptr;
  bool commands_on_loop_ = false;
  std::mutex jobs_mutex_;
  std::condition_variable jobs_ready_;
  using TJob = std::function<void(TSqlService&)>;
  using TJobs = TSqlJobQueue<TJob>;
  TJobs jobs_{kMaxQueued, kMaxWait};
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

const TTaskHandlerRegistration kSqlTasks(
    {TTaskId::ExecuteSQL, TTaskId::QueryDataset},
    [](TNodeServices& node) { return std::make_shared<TSqlTasks>(node); }, TTaskAccess::Client);

}  // namespace
}  // namespace ferrolin
