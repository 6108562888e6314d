#include "node/sql/SqlService.h"

#include "node/sql/SqlText.h"

namespace ferrolin {
namespace {

using sql_text::EqualsNoCase;
using sql_text::Trim;

}  // namespace

TSqlService::TSqlService(std::string databaseId, TSqlDialect dialect)
    : database_id_(std::move(databaseId)), dialect_(dialect) {}

std::optional<TSqlOutcome> TSqlService::CheckStatement(const std::string& databaseId,
                                                       const std::string& sql) const {
  if (!EqualsNoCase(Trim(databaseId), database_id_)) {
    return TSqlOutcome{false, 0, kUnknownDatabase, "Database [" + databaseId + "] not found."};
  }
  if (sql.size() > kMaxStatementSize) {
    return TSqlOutcome{false, 0, kStatementError, "The statement is too long."};
  }
  return std::nullopt;
}

TSqlOutcome TSqlService::Execute(const std::string& databaseId, const std::string& sql) {
  if (auto refused = CheckStatement(databaseId, sql)) return *refused;
  return Run(TranslateSql(sql, dialect_), nullptr);
}

bool TSqlService::StartCommand(const std::string& databaseId, const std::string& sql,
                               TCommandDone done) {
  // A refused statement is answered on a worker, as any other: refusals are rare.
  if (!LoopIdle() || CheckStatement(databaseId, sql)) return false;
  return StartTranslated(TranslateSql(sql, dialect_), done);
}

TSqlOutcome TSqlService::Query(const std::string& databaseId, const std::string& sql,
                               TSqlResultSet& rows) {
  rows = {};
  if (auto refused = CheckStatement(databaseId, sql)) return *refused;
  return Run(TranslateSql(sql, dialect_), &rows);
}

}  // namespace ferrolin
