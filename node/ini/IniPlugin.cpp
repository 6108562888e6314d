/*
 * Serves INI lookups from the node's file area to clients through the PluginCall task. The
 * registered handler checks the plug-in id and unpacks the inner request parcel. It passes the
 * parcel to TIniPlugin::Call with the asking connection's string property, then packs the result
 * parcel into the task answer. Call picks Probe or ReadString by function id. Both read the whole
 * file through ReadText under a size cap, and ReadString hands the version entry to the rollout
 * when one is attached.
 */
#include "node/ini/IniPlugin.h"

#include <unistd.h>

#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PackStream.h"
#include "middleware/protocol/WireIds.h"
#include "node/core/NodeServices.h"
#include "node/core/ServiceText.h"
#include "node/core/TaskHandler.h"
#include "node/files/IniText.h"
#include "node/ini/Rollout.h"
#include "platform/AsciiText.h"

namespace ferrolin {

// Reads in 8 KiB chunks and stops once the text grows past kMaxIniFileSize, so at most one chunk
// beyond the cap is held. The area's error pair is dropped because callers only need to know
// whether the file could be read.
std::optional<std::string> TIniPlugin::ReadText(const std::string& iniFileName) const {
  std::string code, error;
  const int fd = area_.OpenFile(iniFileName, code, error);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  ssize_t n = 0;
  while (text.size() <= kMaxIniFileSize && (n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // A read error and an oversized file both count as unreadable. For example, a file of
  // kMaxIniFileSize + 1 bytes ends the loop with text above the cap and yields nothing. The
  // descriptor has already been closed by this point.
  if (n < 0 || text.size() > kMaxIniFileSize) return std::nullopt;
  return text;
}

bool TIniPlugin::Probe(const std::string& iniFileName) const {
  return ReadText(iniFileName).has_value();
}

std::optional<std::string> TIniPlugin::ReadString(const std::string& iniFileName,
                                                  const std::string& section,
                                                  const std::string& key,
                                                  const std::string& defaultValue) const {
  const auto text = ReadText(iniFileName);
  if (!text) return std::nullopt;
  // Nothing means the file itself could not be read, while a missing section or key gives the
  // default, so the caller can tell the two apart.
  return FindIniValue(*text, section, key).value_or(defaultValue);
}

}  // namespace ferrolin

// PluginCall: the public plug-ins; this node has one, "RemoteIniFile". It is public, so its
// password is not checked.
namespace ferrolin {
namespace {

constexpr const char* kPluginRefused = "0905301";
constexpr const char* kPluginBadRequest = "0905302";
// An unpacked plug-in request holds a few names; nothing a client sends needs more.
constexpr std::size_t kMaxPluginRequest = 64 * 1024;

class TPluginTasks : public TTaskHandler {
 public:
  // Each handler builds its own file area rooted at DATA/files and its own rollout. The members
  // are initialised in declaration order, area_ then rollout_ then plugin_, which plugin_ relies
  // on because it keeps a reference to area_ and a pointer to rollout_.
  explicit TPluginTasks(TNodeServices& node)
      : connections_(node.Connections()),
        area_(std::filesystem::path(node.Settings().DataDir) / "files"),
        rollout_(node.Settings().DataDir, node.Settings().Database),
        plugin_(area_, &rollout_),
        compress_mode_(node.Settings().CompressMode) {}

  void Execute(TTaskRequest& request, TKvParcel& response) override {
    const std::string pluginId = request.Parcel.GetDecryptedGoods("PluginId");
    if (!EqualsNoCase(pluginId, TIniPlugin::kPluginId)) {
      return SetTaskFailure(response, kPluginRefused, "Plugin [" + pluginId + "] not found.");
    }
    TMemoryStream packed, plain;
    request.Parcel.GetStreamGoods("InParcelStream", packed);
    TKvParcel inner;
    if (!UnpackStream(compress_mode_, packed, plain, kMaxPluginRequest) ||
        (plain.Seek(0), !inner.LoadFromStream(&plain)) || inner.GoodsCount() == 0) {
      return SetTaskFailure(response, kPluginBadRequest, "The plugin request is invalid.");
    }
    TKvParcel result;
    std::string error;
    // The asking connection's string property serves as its computer code for the rollout. When
    // that connection is no longer found, an empty code is passed.
    const auto asking = connections_.Find(request.SessionConnectionId);
    // Call returns false only for another module or an unknown function. A file that cannot be
    // read is not a task failure; it comes back as ProcessResult false.
    if (!plugin_.Call(inner, result, error, asking ? asking->StrProp : std::string()))
      return SetTaskFailure(response, kPluginBadRequest, error);
    TMemoryStream image, out;
    if (!result.SaveToStream(image) || (image.Seek(0), !PackStream(compress_mode_, image, out))) {
      return SetTaskFailure(response, kPluginBadRequest, "Compress the plugin result failed.");
    }
    response.PutBooleanGoods("ProcessResult", true);
    response.PutStreamGoods("OutParcelStream", &out);
  }

 private:
  TConnectionTable& connections_;
  TFileArea area_;
  TRollout rollout_;
  TIniPlugin plugin_;
  std::string compress_mode_;
};

const TTaskHandlerRegistration kPluginTasks(
    {TTaskId::PluginCall}, [](TNodeServices& node) { return std::make_shared<TPluginTasks>(node); },
    TTaskAccess::Client);

}  // namespace

bool TIniPlugin::Call(TKvParcel& request, TKvParcel& result, std::string& error,
                      const std::string& computerCode) const {
  const std::string module = Utf8FromWide(request.GetWideStringGoods("ModuleName"));
  if (!EqualsNoCase(Utf8FromWide(request.GetWideStringGoods("ModuleType")), "Public") ||
      !EqualsNoCase(module, kPluginId)) {
    error = "Module [" + module + "] not found.";
    return false;
  }
  const std::string file = Utf8FromWide(request.GetWideStringGoods("IniFileName"));
  switch (static_cast<TPluginFunctionId>(request.GetIntegerGoods("FunctionId"))) {
    case TPluginFunctionId::ProbeIniFile:
      result.PutBooleanGoods("ProcessResult", Probe(file));
      return true;
    case TPluginFunctionId::ReadString: {
      const std::string section = Utf8FromWide(request.GetWideStringGoods("SectionName"));
      const std::string key = Utf8FromWide(request.GetWideStringGoods("KeyName"));
      auto value =
          ReadString(file, section, key, Utf8FromWide(request.GetWideStringGoods("DefaultValue")));
      // Only a value that was read is rewritten. This happens only when a rollout is attached and
      // the trimmed file, section and key match the version entry case-insensitively; every other
      // read returns the file's value or the default unchanged.
      if (value && rollout_ && EqualsNoCase(Trim(file), "upgradefiles\\qntupgrade.ini") &&
          EqualsNoCase(Trim(section), "ver") && EqualsNoCase(Trim(key), "vernumber")) {
        value = rollout_->VersionFor(*value, computerCode);
      }
      result.PutBooleanGoods("ProcessResult", value.has_value());
      if (value) result.PutWideStringGoods("StringValue", Utf8ToWide(*value));
      return true;
    }
    default:
      error = "Function [" + std::to_string(request.GetIntegerGoods("FunctionId")) + "] not found.";
      return false;
  }
}

}  // namespace ferrolin
