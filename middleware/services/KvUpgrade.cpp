#include "middleware/services/KvUpgrade.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "middleware/formats/KvCommon.h"
#include "middleware/formats/KvJSon.h"
#include "middleware/formats/Sha256.h"
#include "middleware/services/FileTransfer.h"
#include "middleware/session/UserConnection.h"
#include "platform/BatchRunner.h"
#include "platform/CodePage.h"
#include "platform/MessageLoop.h"
#include "platform/TempPath.h"

namespace ferrolin {
namespace fs = std::filesystem;

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

fs::path RunningProgram() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

std::string Ansi(const std::string& utf8) {
  return WideToMultiByte(0, Utf8ToWide(utf8)).value_or(utf8);
}

// A member that lists may carry or leave out, as text; empty when absent.
std::string OptionalMemberText(const TKvJSon& object, std::string_view key) {
  for (const auto& [name, value] : object.Members()) {
    if (EqualsNoCase(name, key)) return value->ToString();
  }
  return {};
}

}  // namespace

std::string RestartBatchText(const std::string& programPath, const std::string& newProgramPath) {
  const std::string program = "\"" + programPath + "\"";
  const std::string fresh =
      newProgramPath.starts_with('"') ? newProgramPath : "\"" + newProgramPath + "\"";
  const std::string lines[] = {
      "@echo off",
      ":deleteself",
      "del " + program,
      "if exist " + program + " goto deleteself",
      "copy " + fresh + " " + program + " /y",
      "del " + fresh,
      program,
  };
  std::string text;
  for (const auto& line : lines) text += Ansi(line) + "\r\n";
  return text;
}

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

void TKvUpgrade::SetTargetNodeId(const std::string& value) {
  if (!EqualsNoCase(value, target_node_id_)) target_node_id_ = value;
}

void TKvUpgrade::Fail(const std::string& reason) {
  if (OnUpgradeFail) OnUpgradeFail(this, reason);
}

bool TKvUpgrade::LoadModules(const std::string& path) {
  std::vector<TModuleRecord> modules;
  try {
    const TKvJSon list = TKvJSon::FromFile(path, true);
    const TKvJSonArray& items = list.MemberArray("ModuleList");
    modules.resize(static_cast<std::size_t>(items.ElementCount()));
    for (int i = 0; i < items.ElementCount(); ++i) {
      const TKvJSon& item = items.ElementObject(i);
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

void TKvUpgrade::CheckUpgrade() {
  if (TrimText(WideToUtf8(config_file_)).empty()) return Fail("Config filename not assigned!");
  if (TrimText(target_node_id_).empty()) return Fail("Target node Id not assigned!");
  TUserConnection* connection = connection_.Get();
  if (!connection || !connection->Connected()) return Fail("UserConnection not ready!");

  const std::string localPath = (RunningProgram().parent_path() / kModuleListName).string();
  bool downloaded = false;
  {
    TFileTransfer transfer;
    transfer.SetUserConnection(connection);
    transfer.SetTargetNodeId(target_node_id_);
    downloaded = transfer.DownloadFile(config_file_, localPath, 0);
  }
  if (!downloaded) return Fail("Download module config file failed!");
  const bool loaded = LoadModules(localPath);
  std::error_code ec;
  if (!loaded) {
    fs::remove(localPath, ec);
    return Fail("Load config file failed!");
  }

  const auto count = static_cast<std::int32_t>(modules_.size());
  for (std::int32_t i = 1; i <= count; ++i) {
    const TModuleRecord& module = modules_[static_cast<std::size_t>(i - 1)];
    if (OnCheckModule) OnCheckModule(this, module.FileType, module.FileName, module.FileVersion);
    if (OnUpgradeProgress) OnUpgradeProgress(this, count, i);
  }
  fs::remove(localPath, ec);
  if (OnUpgradeComplete) OnUpgradeComplete(this);
}

void TKvUpgrade::ReplaceSelfAndRestart(const std::string& newProgramPath) {
  const std::string bare =
      newProgramPath.starts_with('"') && newProgramPath.ends_with('"') && newProgramPath.size() >= 2
          ? newProgramPath.substr(1, newProgramPath.size() - 2)
          : newProgramPath;
  std::error_code ec;
  if (!fs::exists(bare, ec)) {
    if (ReplaceSelfFail) ReplaceSelfFail(this, "The new program file not found!");
    return;
  }
  std::string batchPath = TempPath();
  if (!batchPath.ends_with('/')) batchPath += '/';
  batchPath += kBatchName;
  const std::string text = RestartBatchText(RunningProgram().string(), newProgramPath);
  {
    std::ofstream batch(batchPath, std::ios::binary | std::ios::trunc);
    batch << text;
    if (!batch.flush()) throw std::runtime_error("Cannot write " + batchPath);
  }
  if (BeforeRestart) BeforeRestart(this);
  auto loop = MessageLoop::Current();
  loop->ProcessPending();
  // Without the batch nothing would bring the program back: the application is not ended then.
  if (!RunBatchHidden(batchPath)) {
    if (ReplaceSelfFail) ReplaceSelfFail(this, "Start the restart batch failed!");
    return;
  }
  loop->Quit();
}

}  // namespace ferrolin
