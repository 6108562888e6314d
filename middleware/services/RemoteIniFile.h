// TRemoteIniFile: reads values of an INI file kept on a middleware node, through the node's public
// plug-in "RemoteIniFile" (TTaskId::PluginCall). Each call packs a small inner request parcel
// (function, file, section, key), compresses it in the session's compress mode, commits it and
// unpacks the compressed result parcel. Failures are not explained: every operation answers only
// true or false.
//
// Thread contract: one thread at a time (the main thread in the client); calls block until the task
// is answered and must not be nested on the same instance.
#pragma once

#include <cstdint>
#include <string>

#include "middleware/protocol/WireIds.h"
#include "middleware/services/ConnectionRef.h"

namespace ferrolin {

class TKvParcel;
class TUserConnection;

class TRemoteIniFile {
 public:
  static constexpr const char* kPluginId = "RemoteIniFile";

  TRemoteIniFile() = default;
  TRemoteIniFile(const TRemoteIniFile&) = delete;
  TRemoteIniFile& operator=(const TRemoteIniFile&) = delete;

  // Cleared when the connection goes away.
  TUserConnection* UserConn() const { return connection_.Get(); }
  void SetUserConn(TUserConnection* connection) { connection_.Set(connection); }
  // Seconds, 1..900.
  std::int32_t TaskTimeout() const { return task_timeout_; }
  void SetTaskTimeout(std::int32_t value);
  const std::string& DllPassword() const { return dll_password_; }
  void SetDllPassword(const std::string& value) { dll_password_ = value; }
  // The file's name in the node's file area, such as "upgradefiles\qntupgrade.ini".
  const std::u16string& IniFilename() const { return ini_filename_; }
  void SetIniFilename(const std::u16string& value) { ini_filename_ = value; }
  const std::string& TargetNodeId() const { return target_node_id_; }
  void SetTargetNodeId(const std::string& value) { target_node_id_ = value; }

  // Function 1: whether the node can serve the file.
  bool ProbeIniFile();
  // Function 7: on success `value` gets the node's answer (the default travels to the node); on
  // failure it is left alone.
  bool ReadString(const std::u16string& sectionName, const std::u16string& keyName,
                  const std::u16string& defaultValue, std::u16string& value);
  // Commits `request` to the plug-in `pluginId` and loads its answer into `result`.
  bool ExecutePluginFunction(const std::string& pluginId, const std::string& pluginPassword,
                             TKvParcel& request, TKvParcel& result);

 private:
  bool Ready() const;
  // The goods every call of the plug-in starts with (may raise, as the puts do).
  void PutFunctionHeader(TKvParcel& request, TPluginFunctionId functionId) const;
  bool CallFunction(TKvParcel& request, TKvParcel& result);

  TConnectionRef connection_;
  std::int32_t task_timeout_ = 30;
  std::string dll_password_;
  std::u16string ini_filename_;
  std::string target_node_id_;
  std::string last_response_;
};

}  // namespace ferrolin
