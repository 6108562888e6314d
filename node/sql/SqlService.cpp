/*
 * Execute, Query and StartCommand each refuse a statement for another database or one too long,
 * then translate it and pass it to the engine: Run on the caller's thread, or StartTranslated on
 * the loop when LoopIdle allows.
 */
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
  // The id is trimmed and compared ignoring case, so " abc " matches a node serving ABC.
  if (!EqualsNoCase(Trim(databaseId), database_id_)) {
    return TSqlOutcome{false, 0, kUnknownDatabase, "Database [" + databaseId + "] not found."};
  }
  if (sql.size() > kMaxStatementSize) {
    return TSqlOutcome{false, 0, kStatementError, "The statement is too long."};
  }
  return std::nullopt;
}

TSqlStatement TSqlService::Translated(const std::string& sql) const {
  TSqlStatement statement{TranslateSql(sql, dialect_), std::nullopt};
  // The template is taken from the client's text, so that the literals the translation writes
  // stay literals.
  if (dialect_ == TSqlDialect::Postgres) {
    // Without a template the statement runs as its translated text alone.
    if (auto found = TemplateOf(sql)) {
      found->Text = TranslateSql(found->Text, dialect_);
      statement.Template = std::move(found);
    }
  }
  return statement;
}

TSqlOutcome TSqlService::Execute(const std::string& databaseId, const std::string& sql) {
  if (auto refused = CheckStatement(databaseId, sql)) return *refused;
  return Run(Translated(sql), nullptr);
}

bool TSqlService::StartCommand(const std::string& databaseId, const std::string& sql,
                               TCommandDone done) {
  // A refused statement is answered on a worker, as any other: refusals are rare.
  if (!LoopIdle() || CheckStatement(databaseId, sql)) return false;
  // On false `done` stays with the caller, and Execute must then run the command on a worker.
  return StartTranslated(Translated(sql), done);
}

TSqlOutcome TSqlService::Query(const std::string& databaseId, const std::string& sql,
                               TSqlResultSet& rows) {
  // Rows are emptied first, so a refused query never hands back rows left from an earlier call.
  rows = {};
  if (auto refused = CheckStatement(databaseId, sql)) return *refused;
  return Run(Translated(sql), &rows);
}

}  // namespace ferrolin
