/*
 * Implements the `publish` command. RunPublishCommand checks the arguments, then Publish copies
 * the program into DIR/files/upgradefiles. Publish hashes that copy and writes the module list and
 * then the version file, each through a replace-by-file helper, and fsyncs the folder. With
 * --database, PublishToDatabase reads the three files back and hands them to PublishToCluster.
 * Exit status: 0 on success, 1 when publishing fails, 2 on a usage error.
 */
#include "node/PublishCommand.h"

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

#include "middleware/formats/Sha256.h"
#include "node/AtomicFile.h"
#include "node/ClusterLink.h"
#include "platform/OwnedFd.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: ferrolin-node publish [--data DIR] [--database URL] --version V FILE\n"
    "Publishes FILE as the clients' new program version V (a number with a '.', such as 2.33):\n"
    "DIR/files/upgradefiles/ gets FILE under its own name, the module list config.mcf and the\n"
    "version file qntupgrade.ini. DIR is the node's data folder (default: the current folder).\n"
    "With --database (the cluster's PostgreSQL URL) the files are also stored in the database,\n"
    "from where every node of the cluster copies them into its own data folder.\n";

// The version file is written after the program and its list, so a new version number only appears
// on disk once the files it names are there.
constexpr const char* kFolder = "upgradefiles";
constexpr const char* kModuleList = "config.mcf";
constexpr const char* kVersionFile = "qntupgrade.ini";

// The version is compared as a number by every client, whatever its locale.
bool IsVersionText(const std::string& text) {
  // "2.33" matches. "2", "2.3.4" and "v2.3" do not. Each part has at most 9 digits, so it fits a
  // 32-bit int.
  static const std::regex kVersion("[0-9]{1,9}\\.[0-9]{1,9}");
  return std::regex_match(text, kVersion);
}

// Names the list can carry unquoted and the file area maps as they are.
bool IsPlainFileName(const std::string& name) {
  // The first character cannot be '.', so "." and ".." are refused. The two reserved names are
  // refused so the program cannot overwrite the list or the version file.
  static const std::regex kName("[A-Za-z0-9_-][A-Za-z0-9._-]*");
  return std::regex_match(name, kName) && name != kModuleList && name != kVersionFile;
}

// Returns empty on success, otherwise an error text. The callback reads until end of input,
// retrying reads interrupted by a signal, and its result is passed back.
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
  const TOwnedFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0 || fsync(fd.Get()) != 0) return SystemErrorText("sync " + folder.string());
  return {};
}

std::string ModuleListText(const std::string& name, const std::string& version,
                           const std::string& sha256) {
  // In the C++ source, "\\\\" is two backslashes, which JSON reads as one. For example, name
  // "app.exe" at "2.33" gives a FileName of upgradefiles\app.exe.
  return "{\"ModuleList\":[{\"FileName\":\"" + std::string(kFolder) + "\\\\" + name +
         "\",\"FileType\":\"exe\",\"FileVersion\":\"" + version + "\",\"Sha256\":\"" + sha256 +
         "\"}]}\r\n";
}

std::string Publish(const fs::path& dataDir, const std::string& version, const fs::path& file) {
  std::error_code ec;
  if (!fs::is_directory(dataDir, ec)) return "no node data folder at " + dataDir.string();
  if (!fs::is_regular_file(file, ec)) return "no file to publish at " + file.string();
  // On error, file_size returns the all-ones value rather than 0, so only a truly empty file is
  // refused here.
  if (fs::file_size(file, ec) == 0) return file.string() + " is empty";
  const fs::path folder = dataDir / "files" / kFolder;
  fs::create_directories(folder, ec);
  if (ec) return "cannot create " + folder.string() + ": " + ec.message();

  const std::string name = file.filename().string();
  const fs::path program = folder / name;
  // The copy is hashed rather than the source, so the list describes the bytes that are actually
  // stored.
  if (std::string error = CopyFile(file, program); !error.empty()) return error;
  const std::optional<std::string> sha256 = FileSha256Hex(program.string());
  if (!sha256) return "cannot read back " + program.string();
  if (std::string error =
          WriteFileAtomically(folder / kModuleList, ModuleListText(name, version, *sha256));
      !error.empty()) {
    return error;
  }
  if (std::string error =
          WriteFileAtomically(folder / kVersionFile, "[ver]\r\nvernumber=" + version + "\r\n");
      !error.empty()) {
    return error;
  }
  // Without this, the renames made by the replacements might not reach the disk.
  return SyncFolder(folder);
}

// The published files, program first and version last, for the other nodes of a cluster.
std::string PublishToDatabase(const fs::path& dataDir, const std::string& url,
                              const std::string& name) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& file : {name, std::string(kModuleList), std::string(kVersionFile)}) {
    // The files are read from the data folder rather than the source path. Keys use '/', for
    // example "upgradefiles/config.mcf".
    std::ifstream in(dataDir / "files" / kFolder / file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // A file that cannot be opened leaves `in` failed.
    if (!in) return "cannot read back " + file;
    files.emplace_back(std::string(kFolder) + "/" + file, content.str());
  }
  return PublishToCluster(url, files);
}

int Usage(const std::string& error) {
  std::cerr << "ferrolin-node publish: " << error << "\n" << kUsage;
  return 2;
}

}  // namespace

int RunPublishCommand(const std::vector<std::string>& args) {
  std::string dataDir = ".", version, database;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // The next argument is always taken as the value, even when it starts with "--". A repeated
    // option keeps its last value.
    if (arg == "--data" || arg == "--version" || arg == "--database") {
      if (i + 1 >= args.size()) return Usage("option " + arg + " needs a value");
      (arg == "--data" ? dataDir : arg == "--version" ? version : database) = args[++i];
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
  // Only the last path component is checked and used as the published name; the source may lie in
  // any folder.
  const std::string name = fs::path(files[0]).filename().string();
  if (!IsPlainFileName(name)) {
    return Usage("the file name '" + name +
                 "' must be ASCII letters, digits, '.', '_' or '-' (and not " + kModuleList +
                 " or " + kVersionFile + ")");
  }
  std::string error = Publish(dataDir, version, files[0]);
  // The database is touched only after the local publish succeeded.
  if (error.empty() && !database.empty()) error = PublishToDatabase(dataDir, database, name);
  if (!error.empty()) {
    std::cerr << "ferrolin-node publish: " << error << "\n";
    return 1;
  }
  std::cout << "published " << name << " version " << version << " in "
            << (fs::path(dataDir) / "files" / kFolder).string() << "\n";
  return 0;
}

}  // namespace ferrolin
