// OpenSqlService: the SQL engine the node's settings name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "node/sql/SqlService.h"

namespace ferrolin {

// The service a node runs with: PostgreSQL when `databaseUrl` is set, else SQLite in `dataDir`.
// Null with `error` set when it cannot be opened.
std::unique_ptr<TSqlService> OpenSqlService(const std::string& dataDir,
                                            const std::string& databaseUrl,
                                            std::chrono::milliseconds timeBudget,
                                            std::string& error);

}  // namespace ferrolin
