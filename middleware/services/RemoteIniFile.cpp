/*
 * Calls functions of the node's RemoteIniFile plug-in by wrapping an inner request parcel in a
 * PluginCall task. Each public call checks the connection, then builds its request from
 * PutFunctionHeader plus its own goods. CallFunction passes it to ExecutePluginFunction, which
 * serializes and compresses the request, encrypts the plug-in credentials, commits the task and
 * unpacks the answer into the result parcel. A call succeeds only when the task's ProcessResult
 * and the inner result's ProcessResult are both true.
 */
#include "middleware/services/RemoteIniFile.h"

#include <exception>

#include "middleware/formats/KvCommon.h"
#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PackStream.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/UserConnection.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {

// Setting the current value again is a no-op. An out-of-range value such as 0 or 901 shows a
// notice and keeps the previous timeout.
void TRemoteIniFile::SetTaskTimeout(std::int32_t value) {
  if (value == task_timeout_) return;
  if (value < 1 || value > 900) return ShowInvalidValue("Invalid value! (Must be 1-900 seconds)");
  task_timeout_ = value;
}

bool TRemoteIniFile::Ready() const {
  const TUserConnection* connection = connection_.Get();
  return connection && connection->Connected();
}

// Every failure, including exceptions while packing or unpacking, becomes false. `result` is only
// touched when the response carries OutParcelStream; a true ProcessResult without that stream
// returns true with `result` unchanged.
bool TRemoteIniFile::ExecutePluginFunction(const std::string& pluginId,
                                           const std::string& pluginPassword, TKvParcel& request,
                                           TKvParcel& result) {
  TUserConnection* connection = connection_.Get();
  if (TrimText(target_node_id_).empty() || !connection || !connection->Connected()) return false;

  // The two streams are reused: first for the request bytes and their compressed form, later for
  // the compressed answer and its unpacked bytes.
  TMemoryStream first, second;
  try {
    if (!request.SaveToStream(first)) return false;
    // Rewinds so that PackStream reads what SaveToStream wrote from its start.
    first.Seek(0);
    PackStream(connection->CompressMode(), first, second);
    if (second.Size() == 0) return false;
  } catch (const std::exception&) {
    return false;
  }

  TKvParcel task;
  // The key is set before the puts so the encrypted goods below use the session's transfer key.
  task.SetCipherKey(connection->TransferKey());
  try {
    PutTaskRequestHeader(task, *connection, target_node_id_, TTaskId::PluginCall);
    task.PutEncryptedGoods("PluginId", pluginId);
    task.PutEncryptedGoods("PluginPassword", pluginPassword);
    if (!task.PutStreamGoods("InParcelStream", &second)) return false;
  } catch (const std::exception&) {
    return false;
  }

  // Cleared first, so a failed commit leaves no answer from an earlier call.
  last_response_.clear();
  if (!CommitTask(*connection, target_node_id_, task, last_response_, task_timeout_)) return false;
  TKvParcel response;
  response.SetCipherKey(connection->TransferKey());
  if (!response.LoadFromBuffer(last_response_) || response.GoodsCount() == 0) return false;
  if (!response.GetBooleanGoods("ProcessResult")) return false;
  if (!response.GoodsExists("OutParcelStream")) return true;

  try {
    first.Clear();
    second.Clear();
    response.GetStreamGoods("OutParcelStream", first);
    UnpackStream(connection->CompressMode(), first, second);
    // Rewound so that LoadFromStream reads the unpacked parcel from its start.
    second.Seek(0);
    result.Clear();
    return result.LoadFromStream(&second);
  } catch (const std::exception&) {
    return false;
  }
}

void TRemoteIniFile::PutFunctionHeader(TKvParcel& request, TPluginFunctionId functionId) const {
  request.PutWideStringGoods("ModuleType", u"Public");
  request.PutWideStringGoods("ModuleName", u"RemoteIniFile");
  request.PutIntegerGoods("FunctionId", ToWire(functionId));
  request.PutWideStringGoods("IniFileName", ini_filename_);
}

bool TRemoteIniFile::CallFunction(TKvParcel& request, TKvParcel& result) {
  // ExecutePluginFunction's true only covers the task itself; the plug-in's own ProcessResult
  // inside `result` must also be true.
  return ExecutePluginFunction(kPluginId, dll_password_, request, result) &&
         result.GetBooleanGoods("ProcessResult");
}

bool TRemoteIniFile::ProbeIniFile() {
  if (!Ready()) return false;
  TKvParcel request, result;
  try {
    PutFunctionHeader(request, TPluginFunctionId::ProbeIniFile);
  } catch (const std::exception&) {
    return false;
  }
  return CallFunction(request, result);
}

bool TRemoteIniFile::ReadString(const std::u16string& sectionName, const std::u16string& keyName,
                                const std::u16string& defaultValue, std::u16string& value) {
  if (!Ready()) return false;
  TKvParcel request, result;
  try {
    PutFunctionHeader(request, TPluginFunctionId::ReadString);
    request.PutWideStringGoods("SectionName", sectionName);
    request.PutWideStringGoods("KeyName", keyName);
    request.PutWideStringGoods("DefaultValue", defaultValue);
  } catch (const std::exception&) {
    return false;
  }
  if (!CallFunction(request, result)) return false;
  value = result.GetWideStringGoods("StringValue");
  return true;
}

}  // namespace ferrolin
