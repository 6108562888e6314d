/*
 * Runs the keygen subcommand. It parses one required --out directory, creates that directory and
 * stops if either key file is already there. It then makes a release key pair, writes the private
 * key with mode 0600 and the public key line with mode 0644, and prints the public key.
 */
#include "node/commands/KeygenCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "middleware/formats/ReleaseSignature.h"
#include "node/files/AtomicFile.h"
#include "platform/OwnedFd.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: ferrolin-node keygen --out DIR\n"
    "Makes a release key pair: DIR/release.key (private, mode 0600: keep it offline, it signs\n"
    "what `ferrolin-node publish --sign-key DIR/release.key` publishes) and DIR/release.pub (the\n"
    "public key, one line of base64: build it into the client with -DFERROLIN_RELEASE_KEY=... or\n"
    "put it into confing.ini as [update] release_key=...). Existing files are not overwritten.\n";

// A new file with `mode`, never one that exists.
std::string WriteNewFile(const fs::path& path, const std::string& text, mode_t mode) {
  // With O_EXCL the open fails if the path already exists, so a file that appears after the
  // existence check is still never overwritten. The mode, reduced by the umask, applies only to
  // the newly created file.
  const TOwnedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.Get() < 0) return SystemErrorText("cannot create " + path.string());
  // The fsync makes the key reach disk before the command reports success.
  if (!WriteAll(fd.Get(), text.data(), text.size()) || fsync(fd.Get()) != 0)
    return SystemErrorText("write " + path.string());
  return {};
}

// Usage errors exit with 2, and runtime failures exit with 1.
int Usage(const std::string& error) {
  std::cerr << "ferrolin-node keygen: " << error << "\n" << kUsage;
  return 2;
}

}  // namespace

int RunKeygenCommand(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Only --out is accepted, and when it is repeated the last value wins.
    if (args[i] != "--out") return Usage("unknown argument '" + args[i] + "'");
    if (i + 1 >= args.size()) return Usage("option --out needs a value");
    out = args[++i];
  }
  if (out.empty()) return Usage("--out is required");
  const fs::path dir(out), key = dir / "release.key", pub = dir / "release.pub";
  std::error_code ec;
  // Errors here are ignored; a missing or unwritable directory shows up later as the create
  // failure in WriteNewFile.
  fs::create_directories(dir, ec);
  if (fs::exists(key, ec) || fs::exists(pub, ec)) {
    std::cerr << "ferrolin-node keygen: " << dir.string()
              << " holds a release key already; it is kept\n";
    return 1;
  }
  TReleaseKeyPair pair;
  std::string error;
  // The private key is written first. If the public key then fails, release.key remains, and a
  // rerun refuses until that file is removed.
  if (!MakeReleaseKeyPair(pair, error) ||
      !(error = WriteNewFile(key, pair.PrivatePem, 0600)).empty() ||
      !(error = WriteNewFile(pub, pair.PublicKeyBase64 + "\n", 0644)).empty()) {
    std::cerr << "ferrolin-node keygen: " << error << "\n";
    return 1;
  }
  std::cout << "release key " << key.string() << " (keep it secret), public key " << pub.string()
            << ":\n"
            << pair.PublicKeyBase64 << "\n";
  return 0;
}

}  // namespace ferrolin
