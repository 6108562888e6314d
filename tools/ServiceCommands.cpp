// ferrolin-kv's service subcommands: remote SQL, a remote INI value and a file download, each
// through the same client components the desktop client uses, on a connection made from the common
// options.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <sstream>

#include "middleware/services/Dataset.h"
#include "middleware/services/DbAccessor.h"
#include "middleware/services/FileTransfer.h"
#include "middleware/services/RemoteIniFile.h"
#include "middleware/session/UserConnection.h"
#include "platform/CodePage.h"
#include "platform/MessageLoop.h"
#include "tools/CommandLine.h"
#include "tools/Commands.h"
#include "tools/ConnectionOptions.h"
#include "tools/StrictJson.h"

namespace ferrolin::kv {
namespace {

// One JSON object per row; numbers and Booleans as such, everything else as text.
std::string JsonRow(const TRecordset& rows, std::size_t row) {
  // Writes one flat object keyed by field name, e.g. {"id":7,"name":null,"ok":true}. A value that
  // fails its type's parse falls back to quoted text.
  std::string line = "{";
  for (int f = 0; f < rows.FieldCount(); ++f) {
    const auto& field = rows.Fields()[static_cast<std::size_t>(f)];
    const auto& value = rows.Value(row, f);
    if (f > 0) line += ",";
    line += JsonQuote(field.Name) + ":";
    const std::string& type = field.DataType;
    if (!value) {
      line += "null";
    } else if ((type == "int" || type == "i8" || type == "i4" || type == "i2" || type == "i1" ||
                type == "ui1" || type == "ui2" || type == "ui4" || type == "ui8") &&
               rows.AsInteger(row, f)) {
      line += std::to_string(*rows.AsInteger(row, f));
    } else if ((type == "float" || type == "r4" || type == "r8" || type == "number") &&
               rows.AsFloat(row, f)) {
      // Floats are written as the field's own text, once AsFloat confirms it parses, so no digits
      // are lost to reformatting.
      line += *value;
    } else if (type == "boolean" && rows.AsBoolean(row, f)) {
      line += *rows.AsBoolean(row, f) ? "true" : "false";
    } else {
      line += JsonQuote(*value);
    }
  }
  return line + "}";
}

// Splits the common connection options off and parses the rest as the subcommand's own.
struct TServiceArgs {
  TConnectionOptions Connection;
  std::string Error;
  std::optional<TOptions> Options;

  TServiceArgs(const TArgs& args, std::initializer_list<std::string_view> valued,
               std::initializer_list<std::string_view> flags) {
    TArgs rest;
    Error = ParseConnectionOptions(args, Connection, rest);
    // Options is always constructed. When the connection options fail it gets no arguments, so
    // callers must test Error first.
    Options.emplace(Error.empty() ? rest : TArgs{}, valued, flags);
  }
};

// ini's own --key (the INI key) would be taken for the transfer key of the common options: it is
// moved out of the way first, and the transfer key is given there as --transfer-key.
TArgs SeparateIniKey(const TArgs& args, std::optional<std::string>& iniKey) {
  // Given `--transfer-key abc --key vernumber`, the result is `--key abc` and iniKey becomes
  // "vernumber". A bare "--transfer-key" is renamed and its value passes through as the next
  // argument unchanged.
  TArgs rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A "--key" with no value after it falls through to the last branch and reaches the common
    // option parser.
    if (args[i] == "--key" && i + 1 < args.size()) {
      iniKey = args[++i];
    } else if (args[i].starts_with("--key=")) {
      iniKey = args[i].substr(6);
    } else if (args[i] == "--transfer-key") {
      rest.push_back("--key");
    } else if (args[i].starts_with("--transfer-key=")) {
      // 15 is the length of "--transfer-key=", just as 6 is the length of "--key=" above.
      rest.push_back("--key=" + args[i].substr(15));
    } else {
      rest.push_back(args[i]);
    }
  }
  return rest;
}

// A subcommand's help: its own lines, then the common connection options.
std::string ServiceHelp(std::string_view about) {
  return std::string(about) + "\nConnection options (the client's values by default):\n" +
         kConnectionOptionsUsage;
}

std::string ErrorPairText(const std::u16string& code, const std::u16string& text) {
  return WideToUtf8(code) + " " + WideToUtf8(text);
}

// Connects with the common options; false with the connection's error pair in `error`.
bool Connect(const TConnectionOptions& options, TUserConnection& connection, std::string& error) {
  ApplyConnectionOptions(options, connection);
  if (connection.Connect()) {
    // Connect can return true without leaving the connection connected; that case is reported as
    // the node not proving the transfer key.
    if (connection.Connected()) return true;
    error = "the node did not prove the transfer key";
    return false;
  }
  std::u16string code, text;
  connection.TakeLastError(code, text);
  error = ErrorPairText(code, text);
  return false;
}

// The first operator of a node's operator credentials file ("[operators]", then "id = password"
// lines); an error text, or empty.
std::string ReadOperator(const std::string& path, TConnectionOptions& options) {
  // Takes the first "id = password" line inside [operators], e.g. "  admin = s3cret " gives User
  // "admin" and Password "s3cret". Lines before any section, lines in other sections and lines
  // without '=' are skipped.
  std::ifstream file(path);
  if (!file) return "cannot read the operator credentials file " + path;
  auto trim = [](const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
  };
  std::string line;
  bool operators = false;
  while (std::getline(file, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // Any other header ends the operators section, so a later [operators] header starts it
      // again.
      operators = line == "[operators]";
      continue;
    }
    const auto eq = line.find('=');
    if (!operators || eq == std::string::npos) continue;
    options.User = trim(line.substr(0, eq));
    options.Password = trim(line.substr(eq + 1));
    return {};
  }
  return "no operator in " + path;
}

}  // namespace

// Parses options, optionally replaces the credentials, connects, then runs exactly one statement
// against the given database on the connected node.
int SqlCommand(const TArgs& args) {
  constexpr std::string_view command = "sql";
  const std::string help = ServiceHelp(
      "Usage: ferrolin-kv sql [CONNECTION OPTIONS] --database ID (--exec SQL | --query SQL)\n"
      "                       [--operator FILE]\n"
      "Runs one statement on the node's database: --exec prints the number of records affected,\n"
      "--query prints the rows as JSON lines. On failure prints the error code and text.\n"
      "With the client's credentials the node runs only the desktop client's statements; any\n"
      "other needs the operator's: --operator names the node's operator credentials file\n"
      "(DIR/ferrolin-node.operator).\n");
  TServiceArgs parsed(args, {"--database", "--exec", "--query", "--operator"}, {});
  if (!parsed.Error.empty()) return UsageError(command, parsed.Error);
  const TOptions& options = *parsed.Options;
  if (const auto done = CheckOptions(options, command, help)) return *done;
  const auto database = options.Value("--database");
  const auto exec = options.Value("--exec");
  const auto query = options.Value("--query");
  // Exactly one of --exec and --query: both or neither counts as a usage error.
  if (!database || exec.has_value() == query.has_value()) {
    return UsageError(command, "give --database and one of --exec or --query");
  }
  // Read after parsing, so the file's user and password replace any given by the connection
  // options.
  if (const auto file = options.Value("--operator")) {
    if (std::string error = ReadOperator(*file, parsed.Connection); !error.empty()) {
      return Failure(command, error);
    }
  }
  TUserConnection connection;
  std::string error;
  if (!Connect(parsed.Connection, connection, error)) return Failure(command, error);

  TDBAccessor accessor;
  accessor.SetUserConnection(&connection);
  // The target node is the one the connection signed in to.
  accessor.SetTargetNodeId(connection.UserNodeId());
  accessor.SetTargetDatabaseId(*database);
  bool ok = false;
  if (exec) {
    std::int32_t affected = 0;
    ok = accessor.ExecuteSQL(Utf8ToWide(*exec), affected);
    if (ok) std::cout << affected << "\n";
  } else {
    TDataset dataset;
    ok = accessor.QueryDataset(Utf8ToWide(*query), dataset);
    // Rows are printed only after QueryDataset succeeded; on failure the loop body never runs and
    // the error is reported below.
    for (std::size_t row = 0; ok && row < dataset.RecordCount(); ++row) {
      std::cout << JsonRow(*dataset.Recordset(), row) << "\n";
    }
  }
  if (!ok) {
    std::u16string code, text;
    accessor.TakeLastError(code, text);
    return Failure(command, ErrorPairText(code, text));
  }
  return 0;
}

int IniCommand(const TArgs& args) {
  constexpr std::string_view command = "ini";
  const std::string help = ServiceHelp(
      "Usage: ferrolin-kv ini [CONNECTION OPTIONS] --file NAME --section S --key K [--default D]\n"
      "Reads one value of an INI file on the node (through its RemoteIniFile plug-in), e.g.\n"
      "--file 'upgradefiles\\qntupgrade.ini' --section ver --key vernumber. Here the transfer key\n"
      "of the connection options is given as --transfer-key.\n");
  std::optional<std::string> key;
  // The INI --key is taken out before the common options are parsed, so it never reaches them as a
  // transfer key.
  const TServiceArgs parsed(SeparateIniKey(args, key), {"--file", "--section", "--default"}, {});
  if (!parsed.Error.empty()) return UsageError(command, parsed.Error);
  const TOptions& options = *parsed.Options;
  if (const auto done = CheckOptions(options, command, help)) return *done;
  const auto file = options.Value("--file");
  const auto section = options.Value("--section");
  // --key is required here even though only SeparateIniKey sees it.
  if (!file || !section || !key) return UsageError(command, "give --file, --section and --key");
  TUserConnection connection;
  std::string error;
  if (!Connect(parsed.Connection, connection, error)) return Failure(command, error);

  TRemoteIniFile ini;
  ini.SetUserConn(&connection);
  ini.SetTargetNodeId(connection.UserNodeId());
  ini.SetIniFilename(Utf8ToWide(*file));
  std::u16string value;
  // Without --default, an empty default is passed through to ReadString.
  if (!ini.ReadString(Utf8ToWide(*section), Utf8ToWide(*key),
                      Utf8ToWide(options.Value("--default").value_or("")), value)) {
    return Failure(command, "the node could not read " + *file);
  }
  std::cout << WideToUtf8(value) << "\n";
  return 0;
}

// 262144 bytes, the default block size named in download's help.
constexpr std::int32_t kDownloadBlockSize = 256 * 1024;

int DownloadCommand(const TArgs& args) {
  constexpr std::string_view command = "download";
  const std::string help = ServiceHelp(
      "Usage: ferrolin-kv download [CONNECTION OPTIONS] REMOTE LOCAL [--threads N]\n"
      "                            [--block-size B] [--compress]\n"
      "Downloads REMOTE from the node's file area to LOCAL in blocks (default 4 threads,\n"
      "262144-byte blocks), with compressed blocks on request. Shows progress on a terminal.\n");
  const TServiceArgs parsed(args, {"--threads", "--block-size"}, {"--compress"});
  if (!parsed.Error.empty()) return UsageError(command, parsed.Error);
  const TOptions& options = *parsed.Options;
  // The 2 requires both REMOTE and LOCAL as positional arguments.
  if (const auto done = CheckOptions(options, command, help, 2)) return *done;
  TFileTransfer transfer;
  // Blocks this large keep a download about as fast as HTTP; the component's 8 KiB default is
  // the client's setting.
  transfer.SetBlockSize(kDownloadBlockSize);
  try {
    if (const auto threads = options.Value("--threads")) {
      // stoi throws on text with no leading number or one beyond int, caught below as a usage
      // error.
      const int n = std::stoi(*threads);
      if (n < 1 || n > 16) return UsageError(command, "--threads must be 1 to 16");
      transfer.SetThreadCount(n);
    }
    if (const auto size = options.Value("--block-size")) {
      const int n = std::stoi(*size);
      // Set after the default above, so --block-size overrides kDownloadBlockSize.
      if (n < 1 || n > 16 * 1024 * 1024)
        return UsageError(command, "--block-size must be 1 to 16777216");
      transfer.SetBlockSize(n);
    }
  } catch (const std::exception&) {
    return UsageError(command, "--threads and --block-size take numbers");
  }
  transfer.SetCompressBlock(options.Flag("--compress"));
  TUserConnection connection;
  std::string error;
  if (!Connect(parsed.Connection, connection, error)) return Failure(command, error);
  transfer.SetUserConnection(&connection);
  transfer.SetTargetNodeId(connection.UserNodeId());

  // Progress comes from the workers; the bar is drawn on this thread, which keeps its loop turning.
  const bool terminal = isatty(STDERR_FILENO);
  auto loop = MessageLoop::Current();
  if (terminal) {
    // Called on worker threads; it only posts the drawing, so all writes to standard error happen
    // on this thread.
    transfer.OnFileTransferProgress = [loop](std::int32_t max, std::int32_t ok) {
      loop->Post([max, ok] {
        const int width = 40;
        // With max 10 and ok 5 the bar has 20 of 40 filled and shows 50%. With max 0 it is drawn
        // full at 100%. The int64 product keeps ok * width from overflowing.
        const int filled =
            max > 0 ? static_cast<int>(static_cast<std::int64_t>(ok) * width / max) : width;
        std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << "] "
                  << (max > 0 ? static_cast<std::int64_t>(ok) * 100 / max : 100) << "% (" << ok
                  << "/" << max << " blocks)" << std::flush;
      });
    };
  }
  const std::vector<std::string>& files = options.Positional();
  const bool ok = transfer.DownloadFile(Utf8ToWide(files[0]), files[1], 0);
  // Draws any updates still queued when DownloadFile returns, so the bar ends in its last state
  // before the newline.
  loop->ProcessPending();
  if (terminal) std::cerr << "\n";
  if (!ok) {
    std::string code, text;
    transfer.TakeLastError(code, text);
    return Failure(command, code + " " + text);
  }
  return 0;
}

}  // namespace ferrolin::kv
