// Helpers shared by the ferrolin-kv subcommands: option parsing, whole-stream standard input and
// output in binary, and uniform error reports ("ferrolin-kv <command>: <message>" on stderr).
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/Commands.h"

namespace ferrolin::kv {

// Options of one subcommand: "--name VALUE" or "--name=VALUE" for valued options, "--name" for
// flags, "--help"/"-h" always; everything else is positional ("--" ends the options).
class TOptions {
 public:
  TOptions(const TArgs& args, std::initializer_list<std::string_view> valued,
           std::initializer_list<std::string_view> flags);

  // Empty when the command line parsed.
  const std::string& Error() const { return error_; }
  bool Help() const { return help_; }
  bool Flag(std::string_view name) const;
  std::optional<std::string> Value(std::string_view name) const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  std::string error_;
  bool help_ = false;
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> positional_;
};

// Standard input to its end, as bytes.
std::string ReadStandardInput();
// All bytes to standard output; false when writing failed.
bool WriteStandardOutput(std::string_view bytes);

// Prints the help text to stdout; returns 0.
int PrintHelp(std::string_view help);
// Prints "ferrolin-kv <command>: <message>" and a hint to use --help; returns 2.
int UsageError(std::string_view command, std::string_view message);
// Prints "ferrolin-kv <command>: <message>"; returns 1.
int Failure(std::string_view command, std::string_view message);

// Common handling of the parsed options: help, a parse error, or unexpected positional arguments.
// Returns the exit code to end with, or nothing when the command should go on.
std::optional<int> CheckOptions(const TOptions& options, std::string_view command,
                                std::string_view help, std::size_t positionalCount = 0);

}  // namespace ferrolin::kv
