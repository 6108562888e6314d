/*
 * Picks the node's SQL engine: PostgreSQL when a database URL is given, otherwise SQLite in the
 * data folder. Either way a failed Open gives null, leaving Open's error text in `error`.
 */
#include "node/sql/OpenSqlService.h"

#include "node/sql/PostgresService.h"
#include "node/sql/SqliteService.h"

namespace ferrolin {

std::unique_ptr<TSqlService> OpenSqlService(const std::string& dataDir,
                                            const std::string& databaseUrl,
                                            std::chrono::milliseconds timeBudget,
                                            std::string& error) {
  if (!databaseUrl.empty()) {
    auto service = std::make_unique<TPostgresService>("ferrolin", timeBudget);
    if (!service->Open(databaseUrl, error)) return nullptr;
    return service;
  }
  auto service = std::make_unique<TSqliteService>("ferrolin", timeBudget);
  if (!service->Open(dataDir, error)) return nullptr;
  return service;
}

}  // namespace ferrolin
