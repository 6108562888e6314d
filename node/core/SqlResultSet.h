// The rows a statement read, as the SQL engines give them and the node's metrics read them.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ferrolin {

// A value of a result row: NULL, integer, real, UTF-8 text or bytes.
struct TSqlBlob {
  std::string Bytes;
  bool operator==(const TSqlBlob&) const = default;
};
using TSqlValue = std::variant<std::monostate, std::int64_t, double, std::string, TSqlBlob>;

struct TSqlColumn {
  std::string Name;
  std::string
      DeclaredType;  // as the table declares it ("DATETIME", "INTEGER"); empty for expressions
};

struct TSqlResultSet {
  std::vector<TSqlColumn> Columns;
  std::vector<std::vector<TSqlValue>> Rows;
};

}  // namespace ferrolin
