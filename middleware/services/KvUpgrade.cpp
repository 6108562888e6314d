/*
 * Runs the client's self-upgrade in two phases: a check that downloads the module list from the
 * target node, verifies its detached signature when a release key is set, parses it into module
 * records and reports each one through the handlers; and a replacement that stages a copy of the
 * new program beside the running one, starts a hand-over watcher and quits the loop. CheckUpgrade
 * and CheckUpgradeAsync share CheckReady, ListTransfer, SignatureRefusal and ConcludeCheck. The
 * async path keeps its transfer and its `done` in members until EndAsyncCheck releases them. Check
 * failures go to OnUpgradeFail and replacement failures to ReplaceSelfFail.
 */
#include "middleware/services/KvUpgrade.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "middleware/formats/KvCommon.h"
#include "middleware/formats/KvJSon.h"
#include "middleware/formats/ReleaseSignature.h"
#include "middleware/formats/Sha256.h"
#include "middleware/services/FileTransfer.h"
#include "middleware/services/HandOver.h"
#include "middleware/session/UserConnection.h"
#include "platform/AsciiText.h"
#include "platform/CodePage.h"
#include "platform/MessageLoop.h"
#include "platform/TempPath.h"

namespace ferrolin {
namespace fs = std::filesystem;

namespace {

// Resolves the /proc/self/exe link. On failure the error is swallowed and the path is empty, so
// paths built from its parent become relative to the current directory.
fs::path RunningProgram() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

// Reads in binary mode so the signature is checked over the exact bytes. Returns nullopt when the
// file cannot be opened or the read hits a hard error; an empty file gives an empty string.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

// A copy of `source` beside `program` under an unpredictable name, executable; the copy, not the
// source, is what is checked and switched in. Its path, or empty with `error` saying why.
std::string Stage(const fs::path& program, const std::string& source, const std::string& sha256,
                  std::string& error) {
  // mkstemp needs a writable pattern that ends in XXXXXX. For example, /opt/app/client becomes
  // /opt/app/.client.new-XXXXXX, which is hidden by its leading dot and sits in the program's own
  // directory.
  std::string pattern =
      (program.parent_path() / ("." + program.filename().string() + ".new-XXXXXX")).string();
  // mkstemp picks the name and creates the file exclusively. The descriptor is only needed for
  // that reservation, so it is closed at once.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    error = "Cannot stage the new program beside the program!";
    return {};
  }
  ::close(fd);
  std::error_code ec;
  // overwrite_existing is required because mkstemp has already created the empty target.
  fs::copy_file(source, pattern, fs::copy_options::overwrite_existing, ec);
  // The digest is taken from the copy, so the bytes that are compared are the ones later switched
  // in, even if the source changed after its own check.
  const std::optional<std::string> digest = ec ? std::nullopt : FileSha256Hex(pattern);
  if (!digest || fs::file_size(pattern, ec) == 0) {
    error = "Cannot stage the new program beside the program!";
  } else if (!sha256.empty() && !SameSha256Hex(*digest, sha256)) {
    error = "The new program file changed after its check!";
  } else {
    // Mode 0755: the owner has full rights, and group and others may read and run the file.
    fs::permissions(pattern,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (!ec) return pattern;
    error = "Cannot stage the new program beside the program!";
  }
  // Each failure after mkstemp removes the placeholder, so no half-staged file stays beside the
  // program.
  fs::remove(pattern, ec);
  return {};
}

// A member that lists may carry or leave out, as text; empty when absent.
std::string OptionalMemberText(const TKvJSon& object, std::string_view key) {
  // The key is matched regardless of letter case, and the first matching member wins.
  for (const auto& [name, value] : object.Members()) {
    if (EqualsNoCase(name, key)) return value->ToString();
  }
  return {};
}

}  // namespace

// The failures are checked in order: unreadable (a size error counts as unreadable), then empty,
// then digest mismatch. On success `error` is cleared, so a reused string carries no stale reason.
bool VerifyModuleFile(const std::string& path, const std::string& sha256Hex, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const std::optional<std::string> digest = ec ? std::nullopt : FileSha256Hex(path);
  if (!digest) {
    error = "下载的文件无法读取。";
  } else if (size == 0) {
    error = "下载的文件为空。";
  } else if (!sha256Hex.empty() && !SameSha256Hex(*digest, sha256Hex)) {
    error = "下载的文件与模块清单中的 SHA-256 校验值不符。";
  } else {
    error.clear();
    return true;
  }
  return false;
}

TKvUpgrade::TKvUpgrade() = default;
// A check under way is aborted with its transfer, and its `done` dropped.
TKvUpgrade::~TKvUpgrade() = default;

// The comparison ignores case, so setting "NODE1" over "Node1" keeps the old spelling.
void TKvUpgrade::SetTargetNodeId(const std::string& value) {
  if (!EqualsNoCase(value, target_node_id_)) target_node_id_ = value;
}

void TKvUpgrade::Fail(const std::string& reason) {
  if (OnUpgradeFail) OnUpgradeFail(this, reason);
}

// Parses into a local vector so that modules_ is replaced only when the whole list loads. Any
// exception instead clears modules_ and returns false.
bool TKvUpgrade::LoadModules(const std::string& path) {
  std::vector<TModuleRecord> modules;
  try {
    const TKvJSon list = TKvJSon::FromFile(path, true);
    const TKvJSonArray& items = list.MemberArray("ModuleList");
    modules.resize(static_cast<std::size_t>(items.ElementCount()));
    for (int i = 0; i < items.ElementCount(); ++i) {
      const TKvJSon& item = items.ElementObject(i);
      // The Sha256 member alone is looked up leniently and is empty when the list has none.
      modules[i] = {item.MemberText("FileName"), item.MemberText("FileType"),
                    item.MemberText("FileVersion"), OptionalMemberText(item, "Sha256")};
    }
  } catch (const std::exception&) {
    modules_.clear();
    return false;
  }
  modules_ = std::move(modules);
  return true;
}

// Checks the config file name, then the node id, then the connection, and reports only the first
// one that is missing.
bool TKvUpgrade::CheckReady() {
  if (TrimText(WideToUtf8(config_file_)).empty())
    return Fail("Config filename not assigned!"), false;
  if (TrimText(target_node_id_).empty()) return Fail("Target node Id not assigned!"), false;
  const TUserConnection* connection = connection_.Get();
  if (!connection || !connection->Connected()) return Fail("UserConnection not ready!"), false;
  return true;
}

// Builds a fresh transfer for each check, bound to the current connection and node; the caller
// owns it.
std::unique_ptr<TFileTransfer> TKvUpgrade::ListTransfer() const {
  auto transfer = std::make_unique<TFileTransfer>();
  transfer->SetUserConnection(connection_.Get());
  transfer->SetTargetNodeId(target_node_id_);
  return transfer;
}

std::string TKvUpgrade::ListPath() {
  return (RunningProgram().parent_path() / kModuleListName).string();
}

// The signature is fetched only when the list arrived and a key is set. It is judged while the
// transfer still lives, and the transfer is destroyed before ConcludeCheck runs.
void TKvUpgrade::CheckUpgrade() {
  if (!CheckReady()) return;
  const std::string localPath = ListPath();
  bool downloaded = false;
  std::string refusal;
  {
    const std::unique_ptr<TFileTransfer> transfer = ListTransfer();
    downloaded = transfer->DownloadFile(config_file_, localPath, 0);
    if (downloaded && !release_key_.empty()) {
      // The signature's name is the list's name plus ".sig", both on the node and locally.
      const bool fetched = transfer->DownloadFile(config_file_ + u".sig", localPath + ".sig", 0);
      refusal = SignatureRefusal(fetched, localPath);
    }
  }
  ConcludeCheck(downloaded, refusal, localPath);
}

// A call made while a check runs is dropped, and its `done` is never called. On a failed
// precondition, CheckReady has already reported it and `done` is posted rather than called, so it
// still runs later on the loop.
void TKvUpgrade::CheckUpgradeAsync(std::function<void()> done) {
  if (Checking()) return;
  if (!CheckReady()) {
    MessageLoop::Current()->Post(std::move(done));
    return;
  }
  // Set before the download starts, so Checking() is true at once and nested calls are ignored.
  checking_ = true;
  check_done_ = std::move(done);
  list_transfer_ = ListTransfer();
  const std::string localPath = ListPath();
  // The callbacks capture localPath by value because this frame has long returned when they run.
  // The signature download is chained from inside the list's callback.
  list_transfer_->DownloadFileAsync(config_file_, localPath, 0, [this, localPath](bool downloaded) {
    if (!downloaded || release_key_.empty()) return EndAsyncCheck(downloaded, {}, localPath);
    list_transfer_->DownloadFileAsync(
        config_file_ + u".sig", localPath + ".sig", 0, [this, localPath](bool fetched) {
          // `downloaded` is true here because this callback is only reached after the list
          // arrived.
          EndAsyncCheck(true, SignatureRefusal(fetched, localPath), localPath);
        });
  });
}

void TKvUpgrade::EndAsyncCheck(bool downloaded, const std::string& refusal,
                               const std::string& localPath) {
  // The transfer's thread has handed its last result over; it may go now.
  list_transfer_.reset();
  // This runs while Checking() is still true, so a CheckUpgradeAsync started from a handler is
  // ignored.
  ConcludeCheck(downloaded, refusal, localPath);
  checking_ = false;
  // std::exchange empties check_done_ before the call, so `done` runs once and can start a new
  // check that stores its own `done`.
  if (auto done = std::exchange(check_done_, nullptr)) done();
}

// The outcomes are tested in order: no download, refused signature, unparsable list, success. On
// every path after a download the local list is removed. A refusal also clears modules_, so
// Modules() never keeps a list whose signature failed.
void TKvUpgrade::ConcludeCheck(bool downloaded, const std::string& refusal,
                               const std::string& localPath) {
  if (!downloaded) return Fail("Download module config file failed!");
  std::error_code ec;
  if (!refusal.empty()) {
    fs::remove(localPath, ec);
    modules_.clear();
    return Fail(refusal);
  }
  const bool loaded = LoadModules(localPath);
  if (!loaded) {
    fs::remove(localPath, ec);
    return Fail("Load config file failed!");
  }

  // Progress is reported 1-based: with three modules the calls pass (3,1), (3,2) and (3,3), each
  // one after that module's OnCheckModule.
  const auto count = static_cast<std::int32_t>(modules_.size());
  for (std::int32_t i = 1; i <= count; ++i) {
    const TModuleRecord& module = modules_[static_cast<std::size_t>(i - 1)];
    if (OnCheckModule) OnCheckModule(this, module.FileType, module.FileName, module.FileVersion);
    if (OnUpgradeProgress) OnUpgradeProgress(this, count, i);
  }
  fs::remove(localPath, ec);
  if (OnUpgradeComplete) OnUpgradeComplete(this);
}

// The signature file is read and deleted before any test, so it never outlives this call. A
// missing signature is reported before a bad one, and an unreadable list counts as not verifying;
// VerifyRelease's own error text is dropped.
std::string TKvUpgrade::SignatureRefusal(bool fetched, const std::string& listPath) const {
  const std::string signaturePath = listPath + ".sig";
  const std::optional<std::string> signature =
      fetched ? ReadWholeFile(signaturePath) : std::nullopt;
  std::error_code ec;
  fs::remove(signaturePath, ec);
  const std::optional<std::string> list = ReadWholeFile(listPath);
  std::string error;
  if (!signature) return "The module list is not signed!";
  if (!list || !VerifyRelease(release_key_, *list, *signature, error))
    return "The module list's signature does not verify!";
  return {};
}

void TKvUpgrade::ReplaceFail(const std::string& reason) {
  if (ReplaceSelfFail) ReplaceSelfFail(this, reason);
}

void TKvUpgrade::ReplaceSelfAndRestart(const std::string& newProgramPath,
                                       const std::string& sha256Hex,
                                       const std::string& newVersion) {
  // Strips one pair of surrounding double quotes, so "\"/tmp/new client\"" becomes /tmp/new
  // client. A lone '"' is kept, because its size is below 2.
  const std::string bare =
      newProgramPath.starts_with('"') && newProgramPath.ends_with('"') && newProgramPath.size() >= 2
          ? newProgramPath.substr(1, newProgramPath.size() - 2)
          : newProgramPath;
  std::error_code ec;
  // is_regular_file rejects missing paths and directories alike; the error code only keeps it from
  // throwing.
  if (!fs::is_regular_file(bare, ec)) return ReplaceFail("The new program file not found!");
  const fs::path program = RunningProgram();
  std::string error;
  const std::string staged = Stage(program, bare, sha256Hex, error);
  if (staged.empty()) return ReplaceFail(error);
  // OldProcess is this process's id, so the hand-over knows which process must end before it
  // switches the program.
  const THandOverPlan plan{.Program = program.string(),
                           .Staged = staged,
                           .Sha256 = sha256Hex,
                           .Version = newVersion,
                           .OldProcess = ::getpid()};
  // Without the watcher nothing would bring a program back: the application goes on as it is.
  if (!StartHandOver(plan)) {
    // Removing the staged copy leaves the program's directory as it was before the call.
    fs::remove(staged, ec);
    return ReplaceFail("Start the program hand-over failed!");
  }
  fs::remove(TempPath() + kBatchName, ec);
  // BeforeRestart runs only once the hand-over has started, and the loop is quit right after it.
  if (BeforeRestart) BeforeRestart(this);
  // Work posted before the quit still runs; nothing waits for it here.
  MessageLoop::Current()->Quit();
}

}  // namespace ferrolin
