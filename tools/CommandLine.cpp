#include "tools/CommandLine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

namespace ferrolin::kv {

TOptions::TOptions(const TArgs& args, std::initializer_list<std::string_view> valued,
                   std::initializer_list<std::string_view> flags) {
  const auto known = [](auto list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      help_ = true;
    } else if (const auto eq = arg.find('=');
               eq != std::string::npos && known(valued, arg.substr(0, eq))) {
      values_[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else if (known(valued, arg)) {
      if (i + 1 == args.size()) {
        error_ = "option " + arg + " needs a value";
        return;
      }
      values_[arg] = args[++i];
    } else if (known(flags, arg)) {
      values_[arg] = "";
    } else {
      error_ = "unknown option " + arg;
      return;
    }
  }
}

bool TOptions::Flag(std::string_view name) const {
  return values_.find(name) != values_.end();
}

std::optional<std::string> TOptions::Value(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string ReadStandardInput() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

bool WriteStandardOutput(std::string_view bytes) {
  std::cout.flush();
  while (!bytes.empty()) {
    const ssize_t put = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

int PrintHelp(std::string_view help) {
  std::cout << help;
  return 0;
}

int UsageError(std::string_view command, std::string_view message) {
  std::cerr << "ferrolin-kv " << command << ": " << message << "\n"
            << "Try 'ferrolin-kv " << command << " --help'.\n";
  return 2;
}

int Failure(std::string_view command, std::string_view message) {
  std::cerr << "ferrolin-kv " << command << ": " << message << "\n";
  return 1;
}

std::optional<int> CheckOptions(const TOptions& options, std::string_view command,
                                std::string_view help, std::size_t positionalCount) {
  if (!options.Error().empty()) return UsageError(command, options.Error());
  if (options.Help()) return PrintHelp(help);
  if (options.Positional().size() != positionalCount) {
    return UsageError(command,
                      positionalCount == 0
                          ? "unexpected argument " + options.Positional().front()
                          : "expected " + std::to_string(positionalCount) + " argument(s)");
  }
  return std::nullopt;
}

}  // namespace ferrolin::kv
