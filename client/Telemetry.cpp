/*
 * Builds the client's remote SQL as text and runs it on the user node's database. Every statement
 * passes through ExecRemoteSql or RemoteQueryHasRows. Each of the two borrows one accessor through
 * TPooledAccessor for that single call and returns it when the call ends. Literal values are
 * wrapped by Q, and ThisComputer supplies the where clause that ties every row to the context's
 * computer code. The write routines first ask whether a row exists, then update or insert.
 */
#include "client/Telemetry.h"

#include <QLocale>

#include "client/ClientContext.h"
#include "client/MachineFacts.h"
#include "client/Product.h"
#include "middleware/services/DBAPool.h"
#include "middleware/services/Dataset.h"
#include "middleware/services/DbAccessor.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin {
namespace {

// These are the two values the zxf column takes for the online state.
const QString kOnline = QStringLiteral("在线");
const QString kOffline = QStringLiteral("下线");

// An accessor of `pool` pointed at the user node's database, handed back when the scope ends.
class TPooledAccessor {
 public:
  // When the pool has no free accessor, nothing is configured and the wrapper tests false. Callers
  // must test it before using ->.
  TPooledAccessor(TDBAPool& pool, TUserConnection& connection)
      : FPool(pool), FAccessor(pool.AcquireAccessor()) {
    if (!FAccessor) return;
    FAccessor->SetUserConnection(&connection);
    FAccessor->SetTargetNodeId(connection.UserNodeId());
    FAccessor->SetTargetDatabaseId(TargetDatabaseId.toStdString());
    FAccessor->SetEnableBCD(false);
  }
  // Hands the accessor back on every exit path, early returns included, and only when one was
  // acquired.
  ~TPooledAccessor() {
    if (FAccessor) FPool.ReleaseAccessor(FAccessor);
  }
  TPooledAccessor(const TPooledAccessor&) = delete;
  TPooledAccessor& operator=(const TPooledAccessor&) = delete;

  TDBAccessor* operator->() const { return FAccessor; }
  explicit operator bool() const { return FAccessor != nullptr; }

 private:
  TDBAPool& FPool;
  TDBAccessor* FAccessor;
};

}  // namespace

// Example: O'Brien becomes 'O''Brien', and a value with no quote is simply enclosed, as in 'abc'.
QString Q(const QString& value) {
  QString quoted = value;
  quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString TTelemetry::ThisComputer() const {
  return QStringLiteral(" where computer_code=") + Q(FContext.ComputerCode);
}

bool TTelemetry::ExecRemoteSql(const QString& statement, QString& errorText) {
  // Cleared first, so on success the text is empty. When the pool is exhausted it gets "No
  // accessor free."; the affected-row count is discarded.
  errorText.clear();
  TPooledAccessor accessor(FPool, FConnection);
  if (!accessor) {
    errorText = QStringLiteral("No accessor free.");
    return false;
  }
  std::int32_t affected = 0;
  if (accessor->ExecuteSQL(statement.toStdU16String(), affected)) return true;
  std::u16string code, text;
  accessor->TakeLastError(code, text);
  errorText = QString::fromStdU16String(text);
  return false;
}

// There are three outcomes: nothing when no accessor is free or the query fails, so "unknown"
// stays apart from "no rows", then false or true.
std::optional<bool> TTelemetry::RemoteQueryHasRows(const QString& statement) {
  TPooledAccessor accessor(FPool, FConnection);
  if (!accessor) return std::nullopt;
  TDataset dataset;
  if (!accessor->QueryDataset(statement.toStdU16String(), dataset)) return std::nullopt;
  return dataset.RecordCount() > 0;
}

bool TTelemetry::WriteInstallationRecord() {
  const std::optional<bool> known =
      RemoteQueryHasRows(QStringLiteral("select * from Table_installation") + ThisComputer());
  if (!known) return false;
  QString error;
  // An existing record gets a new login end time, a count one higher and the online mark, with no
  // second insert.
  if (*known) {
    return ExecRemoteSql(QStringLiteral("update Table_installation set login_end_time=getdate(),"
                                        "login_count=login_count+1,zxf=") +
                             Q(kOnline) + ThisComputer(),
                         error);
  }
  const TIpLocation location = FContext.Location();
  // The order must match the insert's column list, fourteen values for fourteen columns. The login
  // count starts at 1, and both times come from the server's clock.
  const QString values[] = {Q(GetComputerNameText()), QStringLiteral("getdate()"),
                            Q(location.IpAddress),    Q(location.IpProvince),
                            Q(location.IpCity),       Q(ClientVersionText()),
                            Q(GetOsVersionText()),    Q(FContext.TgId),
                            Q(FContext.InstallType),  Q(FContext.ComputerCode),
                            Q(GetMacAddress()),       QStringLiteral("getdate()"),
                            QStringLiteral("1"),      Q(kOnline)};
  QString list;
  // Joins the values with commas and puts none before the first.
  for (const QString& value : values)
    list += (list.isEmpty() ? QString() : QStringLiteral(",")) + value;
  return ExecRemoteSql(
      QStringLiteral(
          "insert into Table_installation(Computer,installation_time,ip,pro,city,ver,oss,"
          "tgid,install_type,computer_code,mac,login_end_time,login_count,zxf) values(") +
          list + QLatin1Char(')'),
      error);
}

bool TTelemetry::WriteLoginLog() {
  // Style 120 begins "yyyy-mm-dd", so varchar(10) keeps just the date. This compares the row's day
  // with the server's today.
  const std::optional<bool> loggedToday = RemoteQueryHasRows(
      QStringLiteral("select * from Table_loginlog") + ThisComputer() +
      QStringLiteral(" and (CONVERT(varchar(10), login_timer, 120)=CONVERT(varchar(10), "
                     "GETDATE(), 120))"));
  if (!loggedToday) return false;
  // A row already written today counts as success and writes nothing.
  if (*loggedToday) return true;
  QString error;
  return ExecRemoteSql(
      QStringLiteral("insert into Table_loginlog(login_timer,computer_code) values(getdate(),") +
          Q(FContext.ComputerCode) + QLatin1Char(')'),
      error);
}

void TTelemetry::MarkOffline() {
  QString error;
  // The outcome and the error text are discarded.
  ExecRemoteSql(QStringLiteral("update Table_installation set zxf=") + Q(kOffline) + ThisComputer(),
                error);
}

bool TTelemetry::WriteUpdateLog(const QString& text) {
  QString error;
  return ExecRemoteSql(QStringLiteral("insert into Table_updatelog(computer_code,errtxt) values(") +
                           Q(FContext.ComputerCode) + QLatin1Char(',') + Q(text) + QLatin1Char(')'),
                       error);
}

void TTelemetry::RecordUpgradedVersion() {
  QString error;
  // The C locale keeps '.' as the decimal point whatever the user's locale.
  ExecRemoteSql(QStringLiteral("update Table_installation set update_time=getdate(),xzver=") +
                    Q(QLocale::c().toString(ClientVersion)) + ThisComputer(),
                error);
}

}  // namespace ferrolin
