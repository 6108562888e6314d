// TTelemetry: the client's remote SQL on the node's database: the installation record with its
// online state, the daily log row, the offline mark, and the two routines every statement of the
// client goes through. Each statement takes one accessor of the pool for the duration of its call.
//
// Thread contract: any thread (the sign-in worker and the main thread both use it); the pool locks
// itself and each call uses an accessor of its own.
#pragma once

#include <QString>
#include <optional>

namespace ferrolin {

class TClientContext;
class TDBAPool;
class TUserConnection;

class TTelemetry {
 public:
  // The rows describe the computer of `context`.
  TTelemetry(TDBAPool& pool, TUserConnection& connection, const TClientContext& context)
      : FPool(pool), FConnection(connection), FContext(context) {}

  // A statement that returns no rows; `errorText` gets the accessor's error text on failure.
  bool ExecRemoteSql(const QString& statement, QString& errorText);
  // Whether the query returned at least one row; nothing when the query itself failed.
  std::optional<bool> RemoteQueryHasRows(const QString& statement);

  // One more sign-in of this computer on its record, or the record itself the first time. Nothing
  // is written when the existence query fails: a guess could add a second record. True when the
  // record was written.
  bool WriteInstallationRecord();
  // Today's log row, unless the node's database has one for this computer already. True when the
  // row is there (false when the node could not say or the insert failed).
  bool WriteLoginLog();
  // The installation record says "下线".
  void MarkOffline();
  // A row of the node's upgrade log for this computer. True when it was written.
  bool WriteUpdateLog(const QString& text);
  // The installation record gets the running version as the one an upgrade installed.
  void RecordUpgradedVersion();

 private:
  TDBAPool& FPool;
  TUserConnection& FConnection;
  const TClientContext& FContext;

  // " where computer_code=" with this computer's code.
  QString ThisComputer() const;
};

// A text literal of a remote statement: `value` in single quotes, inner single quotes doubled.
QString Q(const QString& value);

}  // namespace ferrolin
