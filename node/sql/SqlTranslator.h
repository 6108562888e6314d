// TranslateSql: clients speak the SQL Server dialect; this rewrites the few forms they send
// (getdate(), CONVERT to a style-120 date text) so their statements run unchanged on either
// engine.
//
// Pure function; any thread.
#pragma once

#include <string>

namespace ferrolin {

enum class TSqlDialect { Sqlite, Postgres };

// Rewrites the SQL Server forms into the engine's; text inside quoted literals and identifiers is
// kept (PostgreSQL gets [name] as "name" in lower case, the case its unquoted names fold to).
std::string TranslateSql(const std::string& sql, TSqlDialect dialect = TSqlDialect::Sqlite);

}  // namespace ferrolin
