// TDBAccessor: runs one SQL statement against a database that a middleware node serves. ExecuteSQL
// (TTaskId::ExecuteSQL) answers the number of affected records; QueryDataset
// (TTaskId::QueryDataset) loads the result set, which arrives as a compressed recordset document,
// into a local dataset. Failures leave a seven-digit error code and an English text, kept until
// TakeLastError hands them out (a later success does not clear them). The operations never throw.
//
// Thread contract: one thread at a time (the client acquires one accessor per statement, on the
// main thread or on its sign-in worker). The operations block until the task is answered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "middleware/protocol/WireIds.h"
#include "middleware/services/ConnectionRef.h"

namespace ferrolin {

class TDataset;
class TKvParcel;
class TUserConnection;

enum TIsolationLevel : std::int32_t {
  ilUnspecified,
  ilChaos,
  ilReadUncommitted,
  ilBrowse,
  ilCursorStability,
  ilReadCommitted,
  ilRepeatableRead,
  ilSerializable,
  ilIsolated,
};

class TDBAccessor {
 public:
  using TNotifyEvent = std::function<void(TDBAccessor* sender)>;

  TDBAccessor() = default;
  TDBAccessor(const TDBAccessor&) = delete;
  TDBAccessor& operator=(const TDBAccessor&) = delete;

  // Cleared when the connection goes away.
  TUserConnection* UserConnection() const { return connection_.Get(); }
  void SetUserConnection(TUserConnection* connection) { connection_.Set(connection); }
  // Seconds, 1..900.
  std::int32_t TaskTimeout() const { return task_timeout_; }
  void SetTaskTimeout(std::int32_t value);
  // Both replaced only by a value that differs beyond letter case.
  const std::string& TargetNodeId() const { return target_node_id_; }
  void SetTargetNodeId(const std::string& value);
  const std::string& TargetDatabaseId() const { return target_database_id_; }
  void SetTargetDatabaseId(const std::string& value);
  bool EnableBCD() const { return enable_bcd_; }
  void SetEnableBCD(bool value) { enable_bcd_ = value; }
  TIsolationLevel IsolationLevel() const { return isolation_level_; }
  void SetIsolationLevel(TIsolationLevel value) { isolation_level_ = value; }
  // The slot index of a pooled accessor.
  std::int32_t Tag() const { return tag_; }
  void SetTag(std::int32_t value) { tag_ = value; }

  const std::string& LastErrorCode() const { return last_error_code_; }
  const std::string& LastErrorText() const { return last_error_text_; }

  TNotifyEvent OnCommandSuccess;
  TNotifyEvent OnCommandFail;

  // A statement that returns no rows.
  bool ExecuteSQL(const std::u16string& sql, std::int32_t& recordsAffected);
  // A query whose rows replace the content of `dataset`.
  bool QueryDataset(const std::u16string& sql, TDataset& dataset);
  // Hands out the last error pair and clears it.
  void TakeLastError(std::u16string& code, std::u16string& text);

 private:
  bool Ready() const;
  // Builds and commits the request; the loaded response or false when the commit failed.
  bool Commit(TUserConnection& connection, TTaskId taskId, const std::u16string& sql,
              TKvParcel& response, bool& built);
  void SetError(const std::string& code, const std::string& text);
  void Raise(const TNotifyEvent& event);

  TConnectionRef connection_;
  std::int32_t task_timeout_ = 30;
  std::string target_node_id_;
  std::string target_database_id_;
  bool enable_bcd_ = false;
  TIsolationLevel isolation_level_ = ilCursorStability;
  std::int32_t tag_ = 0;
  std::string last_error_code_;
  std::string last_error_text_;
};

}  // namespace ferrolin
