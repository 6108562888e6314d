// TIniPlugin: the node's public plug-in "RemoteIniFile", reached through the PluginCall task. It
// reads INI files of the node's file area with the profile rules clients expect (FindIniValue),
// and the default when the key is absent.
//
// Functions: ProbeIniFile answers whether the file exists and can be read; ReadString reads one
// string value. The published version (upgradefiles\qntupgrade.ini, [ver] vernumber) is answered
// by the rollout: the new version to clients in it, the previous one to the others.
//
// Thread contract: stateless; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "node/files/FileArea.h"

namespace ferrolin {

class TKvParcel;
class TRollout;

class TIniPlugin {
 public:
  static constexpr const char* kPluginId = "RemoteIniFile";
  // Larger files are not read as INI files.
  static constexpr std::size_t kMaxIniFileSize = 1 << 20;

  explicit TIniPlugin(const TFileArea& area, const TRollout* rollout = nullptr)
      : area_(area), rollout_(rollout) {}

  // ProbeIniFile: the file exists in the area and can be read.
  bool Probe(const std::string& iniFileName) const;
  // ReadString: the value, the default when the key or section is absent; nothing when the file
  // cannot be read.
  std::optional<std::string> ReadString(const std::string& iniFileName, const std::string& section,
                                        const std::string& key,
                                        const std::string& defaultValue) const;

  // Runs the function that the inner request parcel names and fills the result parcel
  // ("ProcessResult", and "StringValue" for ReadString). False for a request this plug-in does not
  // serve (another module, an unknown function), with `error` saying why. `computerCode` is the
  // string property of the asking connection (its rollout cohort).
  bool Call(TKvParcel& request, TKvParcel& result, std::string& error,
            const std::string& computerCode = {}) const;

 private:
  std::optional<std::string> ReadText(const std::string& iniFileName) const;

  const TFileArea& area_;
  const TRollout* rollout_;
};

}  // namespace ferrolin
