/*
 * Sends one SQL statement as a task to the target node and turns the answer into either an
 * affected-record count or a loaded dataset. ExecuteSQL and QueryDataset both check Ready first.
 * Commit then builds the request, commits it and loads the answer with the request's cipher key.
 * Each failure stage stores its own seven-digit code and text through SetError. Of the two
 * operations, only ExecuteSQL raises OnCommandFail or OnCommandSuccess.
 */
#include "middleware/services/DbAccessor.h"

#include <exception>

#include "middleware/formats/KvCommon.h"
#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PackStream.h"
#include "middleware/formats/Recordset.h"
#include "middleware/services/Dataset.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/UserConnection.h"
#include "platform/AsciiText.h"
#include "platform/CodePage.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {

// A value equal to the current one returns before the range check. A value outside 1..900, such as
// 0 or 901, shows the notice and leaves the old time-out in place.
void TDBAccessor::SetTaskTimeout(std::int32_t value) {
  if (value == task_timeout_) return;
  if (value < 1 || value > 900) return ShowInvalidValue("Invalid value! (Must be 1-900 seconds)");
  task_timeout_ = value;
}

void TDBAccessor::SetTargetNodeId(const std::string& value) {
  if (!EqualsNoCase(value, target_node_id_)) target_node_id_ = value;
}

void TDBAccessor::SetTargetDatabaseId(const std::string& value) {
  if (!EqualsNoCase(value, target_database_id_)) target_database_id_ = value;
}

// A conversion that fails yields an empty string. Both stored strings are cleared either way, so a
// second call hands out two empty strings until the next failure.
void TDBAccessor::TakeLastError(std::u16string& code, std::u16string& text) {
  code = MultiByteToWide(0, last_error_code_).value_or(u"");
  text = MultiByteToWide(0, last_error_text_).value_or(u"");
  last_error_code_.clear();
  last_error_text_.clear();
}

// Ids that are blank or only whitespace count as missing. The connection is read anew on every
// call because its reference can be cleared.
bool TDBAccessor::Ready() const {
  const TUserConnection* connection = connection_.Get();
  return !TrimText(target_database_id_).empty() && !TrimText(target_node_id_).empty() &&
         connection && connection->Connected();
}

void TDBAccessor::SetError(const std::string& code, const std::string& text) {
  last_error_code_ = code;
  last_error_text_ = text;
}

void TDBAccessor::Raise(const TNotifyEvent& event) {
  if (event) event(this);
}

// `built` separates the two ways this can fail: false means a Put threw and nothing was sent,
// while true means CommitTask failed. The two tasks spell the statement key differently, and only
// ExecuteSQL sends the time-out.
bool TDBAccessor::Commit(TUserConnection& connection, TTaskId taskId, const std::u16string& sql,
                         TKvParcel& response, bool& built) {
  built = false;
  TKvParcel request;
  request.SetCipherKey(connection.TransferKey());
  try {
    PutTaskRequestHeader(request, connection, target_node_id_, taskId);
    request.PutEncryptedGoods("DatabaseId", target_database_id_);
    if (taskId == TTaskId::ExecuteSQL) {
      request.PutWideStringGoods("SQLCommand", sql);
      request.PutIntegerGoods("CommandTimeout", task_timeout_);
      request.PutBooleanGoods("EnableBCD", enable_bcd_);
    } else {
      request.PutWideStringGoods("SqlCommand", sql);
      request.PutBooleanGoods("EnableBCD", enable_bcd_);
      request.PutBooleanGoods("IsAdoFormat", true);
      request.PutBooleanGoods("IsUnicode", true);
    }
    request.PutIntegerGoods("IsolationLevel", isolation_level_);
  } catch (const std::exception&) {
    return false;
  }
  built = true;
  std::string image;
  if (!CommitTask(connection, target_node_id_, request, image, task_timeout_)) return false;
  response.SetCipherKey(request.CipherKey());
  response.LoadFromBuffer(image);  // a bad image leaves no goods: an invalid response
  return true;
}

bool TDBAccessor::ExecuteSQL(const std::u16string& sql, std::int32_t& recordsAffected) {
  if (!Ready()) {
    SetError("0210705", "System not ready to commit task.");
    return false;
  }
  TKvParcel response;
  bool built = false;
  if (!Commit(*connection_.Get(), TTaskId::ExecuteSQL, sql, response, built)) {
    // A request that could not be built returns with the stored error pair untouched and no event
    // raised.
    if (!built) return false;
    SetError("0210708", "Communication error on commit task.");
    Raise(OnCommandFail);
    return false;
  }
  if (response.GoodsCount() == 0) {
    SetError("0210707", "The response message is invalid.");
    Raise(OnCommandFail);
    return false;
  }
  // When the node itself failed, its own code and text replace the local pair.
  if (!response.GetBooleanGoods("ProcessResult")) {
    SetError(response.GetDecryptedGoods("ErrorCode"), response.GetDecryptedGoods("ErrorText"));
    Raise(OnCommandFail);
    return false;
  }
  recordsAffected = response.GetIntegerGoods("RecordsAffected");
  Raise(OnCommandSuccess);
  return true;
}

bool TDBAccessor::QueryDataset(const std::u16string& sql, TDataset& dataset) {
  if (!Ready()) {
    SetError("0206104", "System not ready to commit task.");
    return false;
  }
  TKvParcel response;
  bool built = false;
  if (!Commit(*connection_.Get(), TTaskId::QueryDataset, sql, response, built)) {
    if (built) SetError("0206106", "Communication error on commit task.");
    return false;
  }
  if (response.GoodsCount() == 0) {
    SetError("0206105", "The response message is invalid.");
    return false;
  }
  if (!response.GetBooleanGoods("ProcessResult")) {
    SetError(response.GetDecryptedGoods("ErrorCode"), response.GetDecryptedGoods("ErrorText"));
    return false;
  }
  // Every decoding step that fails or throws ends at the same decompress error.
  try {
    dataset.Close();
    if (!dataset.IndexName().empty()) dataset.SetIndexName({});
    TMemoryStream packed, plain;
    response.GetStreamGoods("Dataset", packed);
    std::unique_ptr<TRecordset> recordset;
    if (UnpackStream(connection_.Get()->CompressMode(), packed, plain) &&
        RecordsetFromStream(plain, recordset) && recordset) {
      dataset.SetRecordset(std::move(recordset));
      // All fields of the loaded set are made writable.
      for (auto& field : dataset.Fields()) field.ReadOnly = false;
      return true;
    }
  } catch (const std::exception&) {
  }
  SetError("0206107", "Decompress the return dataset fail.");
  return false;
}

}  // namespace ferrolin
