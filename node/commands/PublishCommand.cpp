/*
 * Installs a program file as the clients' new version in the node's data folder and, with
 * --database, hands the same files to the cluster. RunPublishCommand checks the options. Publish
 * then copies the program and writes the module list naming it with its SHA-256. Next come the
 * list's signature (or the removal of an old one), the rollout state and, last, the version file,
 * after which the folder is synced. StartRollout must run before the version file is replaced,
 * because it reads the outgoing version from that file. PublishToDatabase reads the written files
 * back and sends them in the same order.
 */
#include "node/commands/PublishCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>

#include "middleware/formats/ReleaseSignature.h"
#include "middleware/formats/Sha256.h"
#include "node/cluster/ClusterLink.h"
#include "node/files/AtomicFile.h"
#include "node/files/IniText.h"
#include "node/ini/Rollout.h"
#include "platform/OwnedFd.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: ferrolin-node publish [--data DIR] [--database URL] [--sign-key KEY]\n"
    "                             [--rollout PERCENT] --version V FILE\n"
    "Publishes FILE as the clients' new program version V (a number with a '.', such as 2.33):\n"
    "DIR/files/upgradefiles/ gets FILE under its own name, the module list config.mcf and the\n"
    "version file qntupgrade.ini. DIR is the node's data folder (default: the current folder).\n"
    "--sign-key KEY (a release.key of `ferrolin-node keygen`) also writes config.mcf.sig, the\n"
    "signature of config.mcf; clients that trust a release key refuse a list without a valid one.\n"
    "--rollout PERCENT (default 100): only that share of the clients reads the new version at\n"
    "first; `ferrolin-node rollout` widens, halts or resumes it and shows how it goes.\n"
    "With --database (the cluster's PostgreSQL URL) the files are also stored in the database,\n"
    "from where every node of the cluster copies them into its own data folder.\n";

constexpr const char* kFolder = "upgradefiles";
constexpr const char* kModuleList = "config.mcf";
constexpr const char* kVersionFile = "qntupgrade.ini";
constexpr const char* kSignatureFile = "config.mcf.sig";

// The version is compared as a number by every client, whatever its locale.
bool IsVersionText(const std::string& text) {
  // Each side of the dot takes 1 to 9 digits, so "2.33" passes while "2", "2.33.1" or "v2.3" fail.
  static const std::regex kVersion("[0-9]{1,9}\\.[0-9]{1,9}");
  return std::regex_match(text, kVersion);
}

// Names the list can carry unquoted and the file area maps as they are.
bool IsPlainFileName(const std::string& name) {
  // The first character cannot be '.', which keeps out ".", ".." and hidden names. Quotes, slashes
  // and backslashes never pass, so the name goes into the list's JSON text without escaping. The
  // fixed names are refused so the program cannot replace the list, the version file, the
  // signature or rollout.ini.
  static const std::regex kName("[A-Za-z0-9_-][A-Za-z0-9._-]*");
  return std::regex_match(name, kName) && name != kModuleList && name != kVersionFile &&
         name != kSignatureFile && name != "rollout.ini";
}

// Streams the source in 64 KiB chunks into the descriptor that ReplaceFileAtomically hands the
// callback. The callback returns empty at end of input and an error text on a failed read or
// write, and ReplaceFileAtomically's result is returned as is. A read interrupted by a signal is
// retried.
std::string CopyFile(const fs::path& source, const fs::path& target) {
  const TOwnedFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return SystemErrorText("cannot read " + source.string());
  return ReplaceFileAtomically(target, [&](int out) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(in.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SystemErrorText("read " + source.string());
      if (n == 0) return std::string();
      if (!WriteAll(out, buffer, static_cast<std::size_t>(n)))
        return SystemErrorText("write " + target.string());
    }
  });
}

// The renames reach the disk too, not only the files' contents.
std::string SyncFolder(const fs::path& folder) {
  // Opened read-only with O_DIRECTORY, since a folder cannot be opened for writing; a failed open
  // and a failed sync give the same error text.
  const TOwnedFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0 || fsync(fd.Get()) != 0) return SystemErrorText("sync " + folder.string());
  return {};
}

// The "\\\\" in the source becomes one JSON-escaped backslash, so the list names
// upgradefiles\NAME. For "app.exe", "2.33" and hash H the text is
// {"ModuleList":[{"FileName":"upgradefiles\\app.exe","FileType":"exe","FileVersion":"2.33","Sha256":"H"}]}
// followed by CRLF.
std::string ModuleListText(const std::string& name, const std::string& version,
                           const std::string& sha256) {
  return "{\"ModuleList\":[{\"FileName\":\"" + std::string(kFolder) + "\\\\" + name +
         "\",\"FileType\":\"exe\",\"FileVersion\":\"" + version + "\",\"Sha256\":\"" + sha256 +
         "\"}]}\r\n";
}

// A file that cannot be opened gives nullopt; an empty file gives an empty string, not nullopt.
// Bytes come back unchanged, CRLF included.
std::optional<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in) return std::nullopt;
  return content.str();
}

// The list's signature beside it; without a key, a signature of an earlier list goes.
std::string WriteSignature(const fs::path& folder, const std::string& list,
                           const std::optional<std::string>& privatePem) {
  // std::filesystem::remove reports no error for a file that does not exist, so publishing
  // unsigned when no signature is there succeeds.
  if (!privatePem) {
    std::error_code ec;
    fs::remove(folder / kSignatureFile, ec);
    return ec ? "cannot remove " + (folder / kSignatureFile).string() + ": " + ec.message() : "";
  }
  std::string signature, error;
  // Signs the same string that was just written as config.mcf, so the signed bytes are exactly the
  // file's bytes.
  if (!SignRelease(*privatePem, list, signature, error)) return error;
  return WriteFileAtomically(folder / kSignatureFile, signature + "\r\n");
}

// The rollout of `version` starts (or, for the version under way, changes its share) before any
// client can read the version.
std::string StartRollout(const fs::path& dataDir, const std::string& database,
                         const fs::path& folder, const std::string& version, int percent) {
  TRolloutState state;
  // Re-publishing the version already rolling out keeps its previous version and start rows and
  // replaces only the percent.
  if (const auto current = LoadRollout(dataDir); current && current->Version == version) {
    state = *current;
  } else {
    // The version file still names the earlier version here, because Publish writes the new one
    // only after this call; a missing file or a missing vernumber gives "0".
    const auto text = ReadText(folder / kVersionFile);
    state.Version = version;
    state.Previous = text ? FindIniValue(*text, "ver", "vernumber").value_or("0") : "0";
    // Re-publishing the version the file already names would make it its own predecessor, so
    // Previous becomes "0" instead.
    if (state.Previous == version) state.Previous = "0";
    state.StartRow = state.FailureRow = LastUpdateLogRow({dataDir, database});
  }
  state.Percent = percent;
  return SaveRollout(dataDir, state);
}

// Returns an error text or empty. Each step stops at the first failure, leaving what was already
// written: after a failed signature, for example, the new program and list are in place while the
// version file still names the old version.
std::string Publish(const fs::path& dataDir, const std::string& database,
                    const std::string& version, const fs::path& file,
                    const std::optional<std::string>& privatePem, int rollout) {
  std::error_code ec;
  if (!fs::is_directory(dataDir, ec)) return "no node data folder at " + dataDir.string();
  if (!fs::is_regular_file(file, ec)) return "no file to publish at " + file.string();
  if (fs::file_size(file, ec) == 0) return file.string() + " is empty";
  const fs::path folder = dataDir / "files" / kFolder;
  fs::create_directories(folder, ec);
  if (ec) return "cannot create " + folder.string() + ": " + ec.message();

  const std::string name = file.filename().string();
  const fs::path program = folder / name;
  if (std::string error = CopyFile(file, program); !error.empty()) return error;
  // The hash is taken from the copy in the folder, not from the source, so the list describes the
  // bytes clients will fetch.
  const std::optional<std::string> sha256 = FileSha256Hex(program.string());
  if (!sha256) return "cannot read back " + program.string();
  const std::string list = ModuleListText(name, version, *sha256);
  if (std::string error = WriteFileAtomically(folder / kModuleList, list); !error.empty()) {
    return error;
  }
  if (std::string error = WriteSignature(folder, list, privatePem); !error.empty()) return error;
  if (std::string error = StartRollout(dataDir, database, folder, version, rollout);
      !error.empty()) {
    return error;
  }
  if (std::string error =
          WriteFileAtomically(folder / kVersionFile, "[ver]\r\nvernumber=" + version + "\r\n");
      !error.empty()) {
    return error;
  }
  // An error here is still returned although every file is already in place.
  return SyncFolder(folder);
}

// The published files, program first and version last, for the other nodes of a cluster.
std::string PublishToDatabase(const fs::path& dataDir, const std::string& url,
                              const std::string& name) {
  // Paths go to the cluster as "upgradefiles/NAME" with a forward slash. The signature is sent
  // only when it exists. A file that cannot be read back aborts before PublishToCluster is called,
  // so the cluster never gets part of a set.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> names = {name, kModuleList};
  std::error_code ec;
  if (fs::exists(dataDir / "files" / kFolder / kSignatureFile, ec)) names.push_back(kSignatureFile);
  names.push_back("rollout.ini");
  names.push_back(kVersionFile);
  for (const std::string& file : names) {
    const std::optional<std::string> content = ReadText(dataDir / "files" / kFolder / file);
    if (!content) return "cannot read back " + file;
    files.emplace_back(std::string(kFolder) + "/" + file, *content);
  }
  return PublishToCluster(url, files);
}

int Usage(const std::string& error) {
  std::cerr << "ferrolin-node publish: " << error << "\n" << kUsage;
  return 2;
}

}  // namespace

// Each option takes the next argument as its value; the conditional picks which string receives
// it, with --database as the remaining case. --help anywhere prints the usage and returns 0, even
// after other arguments.
int RunPublishCommand(const std::vector<std::string>& args) {
  std::string dataDir = ".", version, database, signKey, rollout = "100";
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--data" || arg == "--version" || arg == "--database" || arg == "--sign-key" ||
        arg == "--rollout") {
      if (i + 1 >= args.size()) return Usage("option " + arg + " needs a value");
      (arg == "--data"       ? dataDir
       : arg == "--version"  ? version
       : arg == "--sign-key" ? signKey
       : arg == "--rollout"  ? rollout
                             : database) = args[++i];
    } else if (arg.starts_with("--")) {
      return Usage("unknown option '" + arg + "'");
    } else {
      files.push_back(arg);
    }
  }
  if (version.empty()) return Usage("--version is required");
  if (!IsVersionText(version)) {
    return Usage("version '" + version + "' is not a number with a '.', such as 2.33");
  }
  if (files.size() != 1) return Usage("name exactly one FILE to publish");
  // Only the base name is published: "/tmp/build/app.exe" lands as upgradefiles/app.exe, while
  // files[0] is still read from its full path.
  const std::string name = fs::path(files[0]).filename().string();
  if (!IsPlainFileName(name)) {
    return Usage("the file name '" + name +
                 "' must be ASCII letters, digits, '.', '_' or '-' (and not " + kModuleList +
                 " or " + kVersionFile + ")");
  }
  // Accepts 0 to 100 without leading zeros: "0", "7", "99" and "100" pass, "007" or "101" fail.
  // This also keeps the std::stoi below within range.
  static const std::regex kPercent("100|[1-9]?[0-9]");
  if (!std::regex_match(rollout, kPercent)) {
    return Usage("--rollout takes a percent from 0 to 100, not '" + rollout + "'");
  }
  std::optional<std::string> privatePem;
  if (!signKey.empty()) {
    // The key file is read whole as PEM text; an unreadable key is a usage error with exit 2,
    // before anything is written.
    privatePem = ReadText(signKey);
    if (!privatePem) return Usage("cannot read the signing key " + signKey);
  }
  std::string error = Publish(dataDir, database, version, files[0], privatePem, std::stoi(rollout));
  // The cluster gets the files only after the local publish fully succeeded.
  if (error.empty() && !database.empty()) error = PublishToDatabase(dataDir, database, name);
  if (!error.empty()) {
    std::cerr << "ferrolin-node publish: " << error << "\n";
    return 1;
  }
  std::cout << "published " << name << " version " << version << (privatePem ? ", signed," : "")
            << " to " << rollout << " % of clients, in "
            << (fs::path(dataDir) / "files" / kFolder).string() << "\n";
  return 0;
}

}  // namespace ferrolin
