// TStatementAllowlist: the statement shapes a client's credentials may run with the ExecuteSQL and
// QueryDataset tasks.
//
// Every installed client carries the same credentials, so the node cannot tell an attacker from a
// client; it runs only what clients send. A statement's shape is its tokens with each literal taken
// out (a quoted string becomes '?', a number ?), words in lower case and spacing normalised. A
// statement runs when its shape is on the list and each of its literals is at most the literal
// cap; a statement the reader cannot take apart (an unclosed quote, a number that runs into a
// word) has no shape. Comments, dollar quotes and the like are not taken apart: their characters
// become tokens of their own, which no listed shape has.
//
// The built-in list is the desktop client's own statements. An operator may replace it with a file
// of example statements, one per line ('#' starts a comment line).
//
// Thread contract: immutable once made; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolin {

struct TNodeSettings;

class TStatementAllowlist {
 public:
  static constexpr std::size_t kDefaultLiteralCap = 1024;

  // The desktop client's statements.
  static TStatementAllowlist Builtin(std::size_t literalCap = kDefaultLiteralCap);
  // The example statements of `path`; nullopt with `error` set when it cannot be read or a line
  // has no shape.
  static std::optional<TStatementAllowlist> FromFile(const std::string& path, std::string& error,
                                                     std::size_t literalCap = kDefaultLiteralCap);
  // From example statements; nullopt with `error` naming the first that has no shape.
  static std::optional<TStatementAllowlist> FromExamples(const std::vector<std::string>& examples,
                                                         std::string& error,
                                                         std::size_t literalCap);

  // The shape of `sql`, or nullopt when it has none, a literal exceeds `literalCap` or the shape
  // grows past `shapeCap`.
  static std::optional<std::string> ShapeOf(std::string_view sql, std::size_t literalCap,
                                            std::size_t shapeCap = SIZE_MAX);

  bool Admits(std::string_view sql) const;
  const std::set<std::string>& Shapes() const { return shapes_; }
  std::size_t LiteralCap() const { return literal_cap_; }

 private:
  explicit TStatementAllowlist(std::size_t literalCap) : literal_cap_(literalCap) {}

  std::set<std::string> shapes_;
  std::size_t literal_cap_;
  std::size_t longest_ = 0;  // a statement whose shape grows longer is refused there
};

// The list a node with `settings` runs with: its client_statements file (relative to the data
// folder), else the built-in one. Nullopt with `error` set when the file is unusable.
std::optional<TStatementAllowlist> ClientStatementsOf(const TNodeSettings& settings,
                                                      std::string& error);

}  // namespace ferrolin
