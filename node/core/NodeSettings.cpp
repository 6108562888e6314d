/*
 * Builds a TNodeSettings from a sectioned key = value text and from the command line.
 * LoadNodeSettings first scans the arguments for the data folder and the config file. It then
 * parses the config file and the operator file in that order into the same settings. Finally it
 * applies the node flags, so flags override both files. Each key goes through Apply, which
 * range-checks it. EnsureOperator writes a random operator password to a new operator file when no
 * operator is configured.
 */
#include "node/core/NodeSettings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ferrolin {
namespace {

std::string Trim(const std::string& s) {
  // Any byte up to space, tabs and CR included, is stripped from both ends, so files with CRLF
  // line ends parse the same.
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool ParseInt(const std::string& text, int low, int high, int& out) {
  int value = 0;
  // The whole text must be digits within range. " 12", "12x" and "+12" are all refused, and on
  // failure out is left unchanged.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

// Port 0 binds a free port; the node logs the ports it serves on.
bool ParsePort(const std::string& text, int& out) {
  return ParseInt(text, 0, 65535, out);
}

// "ADDRESS:PORT", a bare port (loopback), or "off".
bool ParseMetricsAddress(const std::string& value, TNodeSettings& s) {
  if (value == "off") {
    // -1 marks metrics as off.
    s.MetricsPort = -1;
    return true;
  }
  const std::size_t colon = value.rfind(':');
  const std::string address = colon == std::string::npos ? "127.0.0.1" : value.substr(0, colon);
  if (address.empty() || !ParsePort(value.substr(colon + 1), s.MetricsPort)) return false;
  s.MetricsAddress = address;
  return true;
}

// One setting by key; returns an error text or empty.
std::string Apply(const std::string& key, const std::string& value, TNodeSettings& s) {
  auto bad = [&] { return "bad value for " + key + ": '" + value + "'"; };
  if (key == "listen") {
    s.ListenAddress = value;
  } else if (key == "public_address") {
    s.AdvertisedAddress = value;
  } else if (key == "database") {
    // An empty value is accepted.
    if (!value.empty() && !value.starts_with("postgresql://") && !value.starts_with("postgres://"))
      return bad();
    s.Database = value;
  } else if (key == "addressing_port" || key == "addressing-port") {
    if (!ParsePort(value, s.AddressingPort)) return bad();
  } else if (key == "task_port" || key == "task-port") {
    if (!ParsePort(value, s.TaskPort)) return bad();
  } else if (key == "message_port" || key == "message-port") {
    if (!ParsePort(value, s.MessagePort)) return bad();
  } else if (key == "root_node_id") {
    if (value.empty() || value.find('#') != std::string::npos) return bad();
    s.RootNodeId = value;
  } else if (key == "user_node_id") {
    if (value.empty()) return bad();
    s.UserNodeId = value;
  } else if (key == "node_name") {
    s.NodeName = value;
  } else if (key == "transfer_key") {
    // A transfer key is 1 to 56 characters long.
    if (value.empty() || value.size() > 56) return bad();
    s.TransferKey = value;
  } else if (key == "compress_mode") {
    s.CompressMode = value;
  } else if (key == "idle_timeout") {
    if (!ParseInt(value, 5, 3600, s.IdleTimeoutSeconds)) return bad();
  } else if (key == "task_idle_timeout") {
    if (!ParseInt(value, 5, 3600, s.TaskIdleTimeoutSeconds)) return bad();
  } else if (key == "unsigned_idle_timeout") {
    if (!ParseInt(value, 1, 600, s.UnsignedIdleTimeoutSeconds)) return bad();
  } else if (key == "max_connections_per_address") {
    // The upper bounds are 1 << 24 = 16777216 connections here, 1 << 16 = 65536 MiB for the input
    // budget, and 1 << 20 for the literal size.
    if (!ParseInt(value, 1, 1 << 24, s.MaxConnectionsPerAddress)) return bad();
  } else if (key == "unsigned_input_budget") {
    if (!ParseInt(value, 1, 1 << 16, s.UnsignedInputBudgetMiB)) return bad();
  } else if (key == "task_workers") {
    if (!ParseInt(value, 1, 64, s.TaskWorkers)) return bad();
  } else if (key == "packet_deadline") {
    if (!ParseInt(value, 1, 3600, s.PacketDeadlineSeconds)) return bad();
  } else if (key == "metrics") {
    if (!ParseMetricsAddress(value, s)) return bad();
  } else if (key == "sql_time_limit") {
    if (!ParseInt(value, 1, 600, s.SqlTimeLimitSeconds)) return bad();
  } else if (key == "sql_workers") {
    if (!ParseInt(value, 1, 64, s.SqlWorkers)) return bad();
  } else if (key == "sql_tasks_per_minute") {
    if (!ParseInt(value, 1, 1000000, s.SqlTasksPerMinute)) return bad();
  } else if (key == "sql_rows_per_minute") {
    if (!ParseInt(value, 1, 1000000, s.SqlRowsPerMinute)) return bad();
  } else if (key == "client_statements") {
    if (value.empty()) return bad();
    s.ClientStatementsFile = value;
  } else if (key == "client_literal_max") {
    if (!ParseInt(value, 1, 1 << 20, s.ClientLiteralMax)) return bad();
  } else {
    // Unknown keys are errors, both from a file (where the key is already lower-cased) and from a
    // flag.
    return "unknown setting '" + key + "'";
  }
  return {};
}

}  // namespace

std::string TNodeSettings::PublicAddress() const {
  if (!AdvertisedAddress.empty()) return AdvertisedAddress;
  // An advertised address wins. The wildcard listen address is advertised as loopback, and any
  // other listen address as it is.
  return ListenAddress == "0.0.0.0" ? "127.0.0.1" : ListenAddress;
}

std::optional<std::string> TNodeSettings::PasswordOf(const std::string& userId) const {
  // User ids are stored lower-cased by the parser, so lookups ignore case.
  const auto it = Users.find(Lower(userId));
  if (it == Users.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> TNodeSettings::OperatorPasswordOf(const std::string& operatorId) const {
  const auto it = Operators.find(Lower(operatorId));
  if (it == Operators.end()) return std::nullopt;
  return it->second;
}

std::string ParseNodeSettingsFile(const std::string& text, TNodeSettings& settings) {
  std::istringstream in(text);
  std::string line, section;
  bool usersSeen = false, operatorsSeen = false;
  // Numbering counts every line, blank and comment lines included, starting from 1.
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line);
    // Comments are whole lines only. "a = b # c" gives the value "b # c".
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    // Section names ignore case. Keys before any section have an empty section and are treated as
    // node settings by Apply.
    if (line.front() == '[' && line.back() == ']') {
      section = Lower(Trim(line.substr(1, line.size() - 2)));
      if (section != "node" && section != "users" && section != "operators")
        return where + "unknown section [" + section + "]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return where + "expected key = value";
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (section == "users") {
      // A [users] section replaces the built-in user rather than adding to it.
      if (!usersSeen) settings.Users.clear();
      usersSeen = true;
      if (key.empty()) return where + "empty user id";
      // A repeated user id keeps the last password given, which may be empty.
      settings.Users[Lower(key)] = value;
      continue;
    }
    if (section == "operators") {
      if (!operatorsSeen) settings.Operators.clear();
      operatorsSeen = true;
      // Unlike users, an operator must have a non-empty password.
      if (key.empty() || value.empty()) return where + "an operator needs an id and a password";
      settings.Operators[Lower(key)] = value;
      continue;
    }
    if (std::string error = Apply(Lower(key), value, settings); !error.empty())
      return where + error;
  }
  return {};
}

std::string LoadNodeSettings(const std::vector<std::string>& args, TNodeSettings& settings,
                             std::vector<std::string>* rest) {
  std::string configFile;
  // The first pass only finds the data folder and the config file, so both are known before any
  // file is read; a repeated flag keeps its last value. A flag at the very end is skipped here and
  // reported by the second pass.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--data") settings.DataDir = args[i + 1];
    if (args[i] == "--config") configFile = args[i + 1];
  }
  // A file named on the command line must be there; the one in the data folder is optional.
  if (!configFile.empty() && !std::ifstream(configFile)) {
    return "cannot read the settings file " + configFile + ": " + std::strerror(errno);
  }
  if (configFile.empty()) configFile = settings.DataDir + "/ferrolin-node.conf";
  // A missing file is skipped. Both files write into the same settings, so a key in the operator
  // file overrides the config file.
  for (const std::string& path : {configFile, OperatorFilePath(settings)}) {
    std::ifstream file(path);
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    if (std::string error = ParseNodeSettingsFile(text.str(), settings); !error.empty()) {
      return path + ": " + error;
    }
  }
  static const char* const kFlags[] = {"--listen",       "--addressing-port", "--task-port",
                                       "--message-port", "--database",        "--metrics"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool nodeFlag = arg == "--data" || arg == "--config" ||
                          std::find(std::begin(kFlags), std::end(kFlags), arg) != std::end(kFlags);
    if (!nodeFlag) {
      // Without rest, any argument that is not a node flag is an error. With rest, such arguments
      // are passed on in order.
      if (!rest) return "unknown option '" + arg + "'";
      rest->push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) return "option " + arg + " needs a value";
    const std::string value = args[++i];
    // These two were already used in the first pass.
    if (arg == "--data" || arg == "--config") continue;
    // Removing "--" gives the key, so "--task-port 9000" sets TaskPort. Flags are applied after
    // the files and override them.
    if (std::string error = Apply(arg.substr(2), value, settings); !error.empty()) return error;
  }
  return {};
}

std::string OperatorFilePath(const TNodeSettings& settings) {
  return settings.DataDir + "/ferrolin-node.operator";
}

std::string EnsureOperator(TNodeSettings& settings) {
  // An operator loaded from any file means nothing is generated.
  if (!settings.Operators.empty()) return {};
  unsigned char random[12];
  // Twelve random bytes become 24 hex digits.
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return std::string("no random password for the operator: ") + std::strerror(errno);
  }
  std::string password;
  for (const unsigned char byte : random) {
    password += "0123456789ABCDEF"[byte >> 4];
    password += "0123456789ABCDEF"[byte & 15];
  }
  const std::string path = OperatorFilePath(settings);
  // O_EXCL makes this fail when the file already exists, even one with no [operators] entry. Mode
  // 0600 limits the file to its owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
  const std::string text =
      "# Operator credentials of this node: pushing and administration.\n[operators]\noperator = " +
      password + "\n";
  // A short write counts as failure, and the in-memory operator is then not set.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) return "cannot write " + path;
  settings.Operators["operator"] = password;
  return {};
}

}  // namespace ferrolin
