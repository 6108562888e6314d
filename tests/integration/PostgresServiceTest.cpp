// The remote SQL tasks on PostgreSQL: the clients' statements translated and run on a throwaway
// server, and the sandbox refusing what the SQLite node refuses, with the same error codes.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "node/core/PollLoop.h"
#include "node/ini/Rollout.h"
#include "node/sql/PgCommandLink.h"
#include "node/sql/PostgresService.h"
#include "tests/integration/PostgresServer.h"

namespace ferrolin::testing {
namespace {

using namespace std::chrono_literals;

// Turns `loop` until `done()` holds, for at most `limit`; whether it held.
bool TurnUntil(TPollLoop& loop, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  // A repeating 2 ms timer drives the checks: each tick reads the expiry count to clear readiness
  // and then tests done(), so the condition is polled between the loop's other events.
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const itimerspec every{{0, 2'000'000}, {0, 2'000'000}};
  // Interval and first expiry are both 2,000,000 ns, i.e. 2 ms.
  timerfd_settime(timer, 0, &every, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = false, quitting = false;
  loop.Add(timer, EPOLLIN, [&](std::uint32_t) {
    std::uint64_t ticks;
    [[maybe_unused]] const auto n = read(timer, &ticks, sizeof ticks);
    // After Quit the loop may still deliver a tick; quitting keeps done() from being asked again.
    if (quitting) return;
    held = done();
    // The deadline is checked only on ticks, so the wait can run past `limit` by about one tick
    // plus the time done() takes.
    if (held || std::chrono::steady_clock::now() >= deadline) {
      quitting = true;
      loop.Quit();
    }
  });
  loop.Run();
  // Removing the timer before closing it leaves the loop ready for the next TurnUntil on it.
  loop.Remove(timer);
  close(timer);
  return held;
}

// Starts `sql` from the loop once the service's loop connection is there; the outcome comes
// into `outcome` while the loop turns.
bool StartOnLoop(TPollLoop& loop, TPostgresService& service, const std::string& sql,
                 std::optional<TSqlOutcome>& outcome) {
  return TurnUntil(
      loop,
      [&] {
        // StartCommand returns false until the loop's connection can take a command, so it is
        // retried on each tick for up to 10 s; the callback captures `outcome` by reference, so it
        // must outlive the turns that fill it.
        return service.StartCommand("ferrolin", sql,
                                    [&](const TSqlOutcome& result) { outcome = result; });
      },
      10s);
}

// A service whose commands may run from a loop of its own.
struct TLoopService {
  explicit TLoopService(std::chrono::milliseconds budget) : Service("ferrolin", budget) {}
  bool Open(const std::string& url, std::string& error) {
    return Service.Open(url, error) && Service.AttachLoop(Loop);
  }
  // Members are destroyed in reverse order, so Service goes before Loop; this order keeps the loop
  // alive while the service lets go of it.
  TPollLoop Loop;  // outlives the service's link
  TPostgresService Service;
};

TSqlOutcome RunOnLoop(TPollLoop& loop, TPostgresService& service, const std::string& sql) {
  std::optional<TSqlOutcome> outcome;
  EXPECT_TRUE(StartOnLoop(loop, service, sql, outcome)) << sql;
  EXPECT_TRUE(TurnUntil(
      loop, [&] { return outcome.has_value(); }, 10s))
      << sql;
  // On a timeout an empty outcome comes back so callers' checks fail instead of throwing from
  // value().
  return outcome.value_or(TSqlOutcome{});
}

class PostgresServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the server programs nothing is made and SetUp skips each test; started_ lets each
    // test report the start's error instead of the suite setup failing.
    if (!TPostgresServer::Available()) return;
    server_ = new TPostgresServer;
    started_ = server_->Start();
  }
  static void TearDownTestSuite() {
    // The destructor stops the server and deletes its folder.
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!TPostgresServer::Available()) GTEST_SKIP() << "PostgreSQL server programs not installed";
    ASSERT_TRUE(started_) << server_->Error();
    std::string error;
    // Each test opens its own service_ on the shared server.
    ASSERT_TRUE(service_.Open(server_->Url(), error)) << error;
  }

  TSqlOutcome Exec(const std::string& sql) { return service_.Execute("ferrolin", sql); }

  // Whether another session of the server is running a statement that contains `text`, asked
  // on a connection of its own until it says so; false after 20 s.
  bool WaitUntilServerRuns(const std::string& text) {
    TPostgresService watcher("ferrolin", std::chrono::seconds(5));
    std::string error;
    if (!watcher.Open(server_->Url(), error)) return false;
    const std::string sql =
        "select pid from pg_stat_activity where state = 'active' and pid <> pg_backend_pid() and "
        "query like '%" +
        text + "%'";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    TSqlResultSet rows;
    while (std::chrono::steady_clock::now() < until) {
      if (watcher.Query("ferrolin", sql, rows).Ok && !rows.Rows.empty()) return true;
    }
    return false;
  }

  static TPostgresServer* server_;
  static bool started_;
  // The 500 ms budget is what the pg_sleep(5) case below outlasts to get kOutOfTime.
  TPostgresService service_{"ferrolin", std::chrono::milliseconds(500)};
};

TPostgresServer* PostgresServiceTest::server_ = nullptr;
bool PostgresServiceTest::started_ = false;

TEST_F(PostgresServiceTest, TheClientsStatementsRunTranslated) {
  // The client's sign-in statements, as it sends them.
  ASSERT_TRUE(Exec("insert into Table_installation(Computer,installation_time,ip,computer_code,"
                   "login_end_time,login_count,zxf) values(N'pc',getdate(),'1.2.3.4','code-1',"
                   "getdate(),1,'在线')")
                  .Ok);
  const auto updated = Exec(
      "update Table_installation set login_end_time=getdate(),login_count=login_count+1 where "
      "computer_code='code-1'");
  ASSERT_TRUE(updated.Ok) << updated.ErrorText;
  // Only the row with code-1 matches; its login_count goes from 1 to 2.
  EXPECT_EQ(updated.RecordsAffected, 1);
  ASSERT_TRUE(
      Exec("insert into Table_loginlog(login_timer,computer_code) values(getdate(),'code-1')").Ok);
  // A select reports -1 records affected rather than a row count.
  EXPECT_EQ(Exec("select 1").RecordsAffected, -1);

  TSqlResultSet rows;
  const auto today = service_.Query(
      "ferrolin",
      "select [Computer], login_count, installation_time, zxf from Table_installation where "
      "computer_code='code-1' and (CONVERT(varchar(10), login_end_time, 120)=CONVERT(varchar(10), "
      "GETDATE(), 120))",
      rows);
  ASSERT_TRUE(today.Ok) << today.ErrorText;
  ASSERT_EQ(rows.Rows.size(), 1u);
  ASSERT_EQ(rows.Columns.size(), 4u);
  // Named as SQLite names them: as the statement spells them, or as the table declares them.
  EXPECT_EQ(rows.Columns[0].Name, "Computer");
  EXPECT_EQ(rows.Columns[1].Name, "login_count");
  EXPECT_EQ(rows.Columns[1].DeclaredType, "INTEGER");
  EXPECT_EQ(rows.Columns[2].DeclaredType, "DATETIME");
  EXPECT_EQ(rows.Rows[0][0], TSqlValue(std::string("pc")));
  EXPECT_EQ(rows.Rows[0][1], TSqlValue(std::int64_t{2}));
  // Seconds, as SQLite keeps them: "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(std::get<std::string>(rows.Rows[0][2]).size(), 19u);
  EXPECT_EQ(rows.Rows[0][3], TSqlValue(std::string("在线")));

  ASSERT_TRUE(service_
                  .Query("ferrolin",
                         "select count(*) from Table_loginlog where "
                         "CONVERT(varchar(10), login_timer, 120) = "
                         "CONVERT(varchar(10), getdate(), 120);",
                         rows)
                  .Ok);
  EXPECT_EQ(rows.Rows.at(0).at(0), TSqlValue(std::int64_t{1}));
  ASSERT_TRUE(service_.Query("ferrolin", "select * from Table_installation", rows).Ok);
  // select * yields the table's own column order and spelling, with Computer second.
  EXPECT_EQ(rows.Columns.at(1).Name, "Computer");
  ASSERT_TRUE(service_.Query("ferrolin", "select ZXF as Zx from Table_installation", rows).Ok);
  // The alias keeps its spelling, "Zx", instead of PostgreSQL's lowercase folding of unquoted
  // names.
  EXPECT_EQ(rows.Columns.at(0).Name, "Zx");
}

TEST_F(PostgresServiceTest, RefusesWhatTheSqliteNodeRefuses) {
  struct Case {
    std::string sql;
    bool query;
    std::string code;
  };
  const Case cases[] = {
      {"select 1; select 2", true, TSqlService::kNotOneStatement},
      {"update Table_loginlog set computer_code='x'; delete from Table_loginlog", false,
       TSqlService::kNotOneStatement},
      {"", false, TSqlService::kNotOneStatement},
      {"update Table_loginlog set computer_code='x'", true, TSqlService::kNotAQuery},
      // A query that writes passes the checks; its read-only transaction refuses it.
      {"with x as (update Table_loginlog set computer_code='y' returning *) select * from x", true,
       TSqlService::kNotAQuery},
      {"selec 1", false, TSqlService::kStatementError},
      {"select * from Table_missing", true, TSqlService::kStatementError},
      {"delete from Table_loginlog", false, TSqlService::kNotAllowed},
      {"/* comment */ vacuum", false, TSqlService::kNotAllowed},
      {"drop table Table_loginlog", false, TSqlService::kNotAllowed},
      {"set search_path = nowhere", false, TSqlService::kNotAllowed},
      {"copy Table_loginlog to '/tmp/loginlog'", false, TSqlService::kNotAllowed},
      {"create temp table t(x int)", false, TSqlService::kNotAllowed},
      {"select * into copied from Table_loginlog", false, TSqlService::kNotAllowed},
      {"with gone as (delete from Table_loginlog returning *) select * from gone", false,
       TSqlService::kNotAllowed},
      {"select * from ferrolin_secret", true, TSqlService::kNotAllowed},
      {"select pg_read_file('/etc/passwd')", true, TSqlService::kNotAllowed},
      {"select set_config('search_path', 'nowhere', false)", true, TSqlService::kNotAllowed},
      {"select \"set_config\"('search_path', 'nowhere', false)", true, TSqlService::kNotAllowed},
      {"select query_to_xml('delete from Table_loginlog', true, true, '')", true,
       TSqlService::kNotAllowed},
      {"select pg_notify('ferrolin_push', '1')", true, TSqlService::kNotAllowed},
      {"select lo_from_bytea(0, 'x')", true, TSqlService::kNotAllowed},
      // Quotes, comments and dollar quotes hide nothing from the checks.
      {"select 'a;b', \"computer_code\" from Table_loginlog -- ; delete", true, ""},
      {"select $$ ; $$ /* ; */", true, ""},
      {"select E'\\'' ; delete from Table_loginlog", true, TSqlService::kNotOneStatement},
      {"select pg_sleep(5)", true, TSqlService::kOutOfTime},
  };
  // The query flag picks Query or Execute; an empty code means the statement must succeed.
  for (const auto& c : cases) {
    TSqlResultSet rows;
    const auto outcome =
        c.query ? service_.Query("ferrolin", c.sql, rows) : service_.Execute("ferrolin", c.sql);
    EXPECT_EQ(outcome.Ok, c.code.empty()) << c.sql << ": " << outcome.ErrorText;
    EXPECT_EQ(outcome.ErrorCode, c.code) << c.sql << ": " << outcome.ErrorText;
  }
  EXPECT_EQ(service_.Execute("other", "select 1").ErrorCode, TSqlService::kUnknownDatabase);
  // Nothing was deleted, and the session's settings are still the node's.
  TSqlResultSet rows;
  // After the set and set_config cases, counting and inserting still work, so the session kept its
  // settings.
  ASSERT_TRUE(service_.Query("ferrolin", "select count(*) from Table_loginlog", rows).Ok);
  EXPECT_TRUE(Exec("insert into Table_updatelog(computer_code,errtxt) values('c','e')").Ok);
}

TEST_F(PostgresServiceTest, ResultSizeInterruptionAndALostServer) {
  // An ample budget, so that a loaded machine meets the cap before the time runs out.
  TPostgresService ample("ferrolin", std::chrono::seconds(30));
  std::string error;
  ASSERT_TRUE(ample.Open(server_->Url(), error)) << error;
  TSqlResultSet rows;
  // 10,000 rows of 1,000 characters make 10,000,000 characters, enough to reach the result cap;
  // nothing of the partial result is kept.
  EXPECT_EQ(ample.Query("ferrolin", "select repeat('x', 1000) from generate_series(1, 10000)", rows)
                .ErrorCode,
            TSqlService::kResultTooLarge);
  EXPECT_TRUE(rows.Rows.empty());
  // The same service keeps working after a result that was too large.
  EXPECT_TRUE(ample.Query("ferrolin", "select 1", rows).Ok);

  // The server goes away: statements fail with the node's error, and run again once it is back.
  ASSERT_TRUE(server_->Stop()) << server_->Error();
  const auto lost = Exec("insert into Table_updatelog(computer_code,errtxt) values('c','lost')");
  EXPECT_EQ(lost.ErrorCode, TSqlService::kUnavailable);
  // Start after Stop reuses the same port, so the service's URL reaches the server again.
  ASSERT_TRUE(server_->Start()) << server_->Error();
  EXPECT_TRUE(Exec("insert into Table_updatelog(computer_code,errtxt) values('c','back')").Ok);

  // A statement that would outlast the test is interrupted from another thread once the server
  // runs it; the interruption holds for the statements after it.
  TPostgresService sleeper("ferrolin", std::chrono::seconds(60));
  ASSERT_TRUE(sleeper.Open(server_->Url(), error)) << error;
  // The interruption comes only once the server runs the statement, so it hits a running query,
  // not one still being sent.
  std::thread stopper([&] {
    EXPECT_TRUE(WaitUntilServerRuns("pg_sleep(120)"));
    sleeper.Interrupt();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto running = sleeper.Query("ferrolin", "select pg_sleep(120)", rows);
  stopper.join();
  EXPECT_EQ(running.ErrorCode, TSqlService::kOutOfTime);
  // Far below the 120 s sleep: the interruption ended the statement.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The interruption is lasting: the next statement fails the same way.
  EXPECT_EQ(sleeper.Query("ferrolin", "select 1", rows).ErrorCode, TSqlService::kOutOfTime);
}

TEST_F(PostgresServiceTest, TheLoopRunsInsertsAndUpdatesAndLeavesTheRestToWorkers) {
  TLoopService onLoop(300ms);
  std::string error;
  ASSERT_TRUE(onLoop.Open(server_->Url(), error)) << error;
  TPollLoop& loop = onLoop.Loop;
  TPostgresService& service = onLoop.Service;
  const std::string insert =
      "insert into Table_loginlog(login_timer,computer_code) values(getdate(),'loop')";
  const auto inserted = RunOnLoop(loop, service, insert);
  EXPECT_TRUE(inserted.Ok) << inserted.ErrorText;
  EXPECT_EQ(inserted.RecordsAffected, 1);
  // A second 'loop' row, so the update below affects 2 rows.
  ASSERT_TRUE(RunOnLoop(loop, service, insert).Ok);
  const auto updated = RunOnLoop(
      loop, service, "update Table_loginlog set computer_code='loop2' where computer_code='loop'");
  EXPECT_EQ(updated.RecordsAffected, 2);

  // The link is idle now: what may answer with rows, and what the checks refuse, still goes to
  // the workers.
  for (const char* sql : {"select 1", "update Table_loginlog set computer_code='x' returning id",
                          "insert into Table_loginlog(computer_code) values('a'); select 1",
                          "delete from Table_loginlog", "vacuum"}) {
    EXPECT_FALSE(service.StartCommand("ferrolin", sql, [](const TSqlOutcome&) {})) << sql;
  }
  // An unknown database name is refused before anything is sent.
  EXPECT_FALSE(service.StartCommand("other", insert, [](const TSqlOutcome&) {}));

  struct Case {
    const char* sql;
    const char* code;
    const char* text;
  };
  // The pg_sleep(3) case outlasts the 300 ms budget given to TLoopService above.
  const Case cases[] = {
      {"insert into ferrolin_secret(name,value) values('x','y')", TSqlService::kNotAllowed,
       "The statement is not allowed."},
      {"insert into Table_loginlog(no_such_column) values(1)", TSqlService::kStatementError,
       "no_such_column"},
      {"insert into Table_loginlog(computer_code) select 'late' from pg_sleep(3)",
       TSqlService::kOutOfTime, "The statement ran out of time."},
  };
  for (const Case& c : cases) {
    const auto outcome = RunOnLoop(loop, service, c.sql);
    EXPECT_EQ(outcome.ErrorCode, c.code) << c.sql << ": " << outcome.ErrorText;
    EXPECT_NE(outcome.ErrorText.find(c.text), std::string::npos) << outcome.ErrorText;
  }
  // The loop's link stays usable after each kind of failure.
  EXPECT_TRUE(RunOnLoop(loop, service, insert).Ok);
}

// The clients' literals are bound to statements prepared once per connection: the server answers
// as it does to the text, and a template the server cannot type runs as text.
TEST_F(PostgresServiceTest, PreparedStatementsAnswerAsTheirTextDoes) {
  PGconn* admin = PQconnectdb(server_->Url().c_str());
  const auto adminSays = [&](const std::string& sql) {
    PGresult* r = PQexec(admin, sql.c_str());
    const std::string value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return value;
  };
  // Whether a session of the clients' role last ran a statement that contains `text`.
  const auto ranPrepared = [&](const std::string& text) {
    char* quoted = PQescapeLiteral(admin, text.c_str(), text.size());
    // PQescapeLiteral turns the text into a quoted SQL literal, e.g. 'where computer_code=$1', so
    // quotes inside it cannot end the string.
    const std::string sql =
        "select count(*) from pg_stat_activity where usename = 'ferrolin_sql' and position(" +
        std::string(quoted) + " in query) > 0";
    PQfreemem(quoted);
    return adminSays(sql) != "0";
  };
  ASSERT_TRUE(Exec("insert into Table_installation(Computer,installation_time,computer_code,"
                   "login_count,zxf) values('pc','2020-05-06 07:08:09','prep-1',1,'下线')")
                  .Ok);
  struct Case {
    std::string sql;
    TSqlValue first;
    std::string declared;
  };
  const Case cases[] = {
      {"select login_count from Table_installation where computer_code='prep-1'", std::int64_t{1},
       "INTEGER"},
      // The literal's type comes from its column, for texts that spell numbers and times too.
      {"select count(*) from Table_installation where login_count='1' and computer_code='prep-1'",
       std::int64_t{1}, "INTEGER"},
      {"select installation_time from Table_installation where computer_code='prep-1' and "
       "installation_time='2020-05-06 07:08:09'",
       std::string("2020-05-06 07:08:09"), "DATETIME"},
      {"select length('abcd')", std::int64_t{4}, "INTEGER"},
      {"select 7 where 'a'='a'", std::int64_t{7}, "INTEGER"},
      // Nothing gives the parameter a type: the text runs.
      {"select ('abc')", std::string("abc"), "TEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The first run prepares the statement and the second uses the prepared one; both must give
    // the same value and type.
    for (int run = 0; run < 2; ++run) {  // preparing, then prepared
      TSqlResultSet rows;
      const auto outcome = service_.Query("ferrolin", c.sql, rows);
      ASSERT_TRUE(outcome.Ok) << outcome.ErrorText;
      ASSERT_EQ(rows.Rows.size(), 1u);
      EXPECT_EQ(rows.Rows[0].at(0), c.first);
      EXPECT_EQ(rows.Columns.at(0).DeclaredType, c.declared);
    }
  }
  TSqlResultSet last;
  // Runs cases[0] again so service_'s session last ran it, with 'prep-1' bound as $1.
  ASSERT_TRUE(service_.Query("ferrolin", cases[0].sql, last).Ok);
  EXPECT_TRUE(ranPrepared("where computer_code=$1"));
  // 'x' bound for an integer column fails with the server's own integer syntax error, just as the
  // text would.
  const auto bad =
      Exec("update Table_installation set login_count='x' where computer_code='prep-1'");
  EXPECT_EQ(bad.ErrorCode, TSqlService::kStatementError);
  EXPECT_NE(bad.ErrorText.find("invalid input syntax for type integer: \"x\""), std::string::npos)
      << bad.ErrorText;

  // The loop's link prepares the clients' update too.
  TLoopService onLoop(5s);
  std::string error;
  ASSERT_TRUE(onLoop.Open(server_->Url(), error)) << error;
  // The first run prepares on the loop's link and the second reuses it; login_count goes from 1 to
  // 2 to 3.
  for (int run = 0; run < 2; ++run) {
    const auto updated =
        RunOnLoop(onLoop.Loop, onLoop.Service,
                  "update Table_installation set login_end_time=getdate(),"
                  "login_count=login_count+1,zxf='在线' where computer_code='prep-1'");
    EXPECT_TRUE(updated.Ok) << updated.ErrorText;
    EXPECT_EQ(updated.RecordsAffected, 1);
  }
  EXPECT_TRUE(ranPrepared("zxf=$1 where computer_code=$2"));
  // login_count 3 joined with zxf gives "3在线".
  EXPECT_EQ(adminSays("select login_count || zxf from Table_installation where "
                      "computer_code='prep-1'"),
            "3在线");

  // A table that changes under a prepared query: the query answers with the table as it is now.
  const std::string query = "select * from Table_updatelog where computer_code='prep-1'";
  TSqlResultSet rows;
  ASSERT_TRUE(service_.Query("ferrolin", query, rows).Ok);
  const std::size_t columns = rows.Columns.size();
  // A column is added between two runs of the same prepared query and dropped right after.
  adminSays("alter table Table_updatelog add column note text");
  const auto changed = service_.Query("ferrolin", query, rows);
  adminSays("alter table Table_updatelog drop column note");
  EXPECT_TRUE(changed.Ok) << changed.ErrorText;
  EXPECT_EQ(rows.Columns.size(), columns + 1);
  ASSERT_TRUE(service_.Query("ferrolin", query, rows).Ok);
  EXPECT_EQ(rows.Columns.size(), columns);
  PQfinish(admin);
}

TEST_F(PostgresServiceTest, TheLoopsCommandsEndWithTheNodeAndOutliveALostServer) {
  TLoopService onLoop(30s);
  std::string error;
  ASSERT_TRUE(onLoop.Open(server_->Url(), error)) << error;
  TPollLoop& loop = onLoop.Loop;
  TPostgresService& service = onLoop.Service;
  ASSERT_TRUE(RunOnLoop(loop, service, "insert into Table_updatelog(errtxt) values('up')").Ok);

  // The server goes away and comes back: a command sent into the loss fails with the node's
  // error, and the loop's connection is made again.
  ASSERT_TRUE(server_->Stop()) << server_->Error();
  std::optional<TSqlOutcome> lost;
  // While the connection is lost StartCommand may refuse; an outcome is checked only when it
  // accepted the command.
  if (service.StartCommand("ferrolin", "insert into Table_updatelog(errtxt) values('lost')",
                           [&](const TSqlOutcome& outcome) { lost = outcome; })) {
    ASSERT_TRUE(TurnUntil(
        loop, [&] { return lost.has_value(); }, 20s));
    EXPECT_EQ(lost->ErrorCode, TSqlService::kUnavailable);
  }
  ASSERT_TRUE(server_->Start()) << server_->Error();
  // Succeeds only once the loop's connection has been made again.
  EXPECT_TRUE(RunOnLoop(loop, service, "insert into Table_updatelog(errtxt) values('back')").Ok);

  // A stop cancels the running command, whatever its budget, and the loop takes no more.
  std::optional<TSqlOutcome> running;
  ASSERT_TRUE(StartOnLoop(
      loop, service, "insert into Table_updatelog(errtxt) select 'x' from pg_sleep(20)", running));
  PGconn* admin = PQconnectdb(server_->Url().c_str());
  const auto started = std::chrono::steady_clock::now();
  // Polls until the server runs the sleeping insert or 10 s pass.
  while (true) {
    PGresult* r = PQexec(admin,
                         "select count(*) from pg_stat_activity where state = 'active' and "
                         "query like '%pg_sleep(20)%' and pid <> pg_backend_pid()");
    const bool active = PQntuples(r) == 1 && std::string(PQgetvalue(r, 0, 0)) == "1";
    PQclear(r);
    if (active || std::chrono::steady_clock::now() - started > 10s) break;
  }
  PQfinish(admin);
  // The interruption comes from another thread and is joined before the loop turns, so the loop
  // sees it on its next turn.
  std::thread stopper([&] { service.Interrupt(); });
  stopper.join();
  ASSERT_TRUE(TurnUntil(
      loop, [&] { return running.has_value(); }, 10s));
  EXPECT_EQ(running->ErrorCode, TSqlService::kOutOfTime);
  // The text tells a stop apart from a spent budget, which has the same code.
  EXPECT_EQ(running->ErrorText, "The node is stopping.");
  // After the interruption the loop takes no more commands.
  EXPECT_FALSE(service.StartCommand("ferrolin", "insert into Table_updatelog(errtxt) values('no')",
                                    [](const TSqlOutcome&) {}));
}

TEST_F(PostgresServiceTest, TheLoopGivesUpOnAServerThatFallsSilent) {
  PGconn* admin = PQconnectdb(server_->Url().c_str());
  // The admin session reads the password the clients' role ferrolin_sql uses, so the link below
  // can connect as that role.
  PGresult* secret = PQexec(admin, "select value from ferrolin_secret where name = 'sql_password'");
  ASSERT_EQ(PQntuples(secret), 1);
  const std::string password = PQgetvalue(secret, 0, 0);
  PQclear(secret);
  TPollLoop loop;
  // A link of its own on this test's loop, connecting as ferrolin_sql.
  TPgCommandLink link(loop, server_->Url(), "ferrolin_sql", password, 2s, 300ms);
  ASSERT_TRUE(TurnUntil(
      loop, [&] { return link.Ready(); }, 10s));
  std::optional<TSqlOutcome> outcome;
  ASSERT_TRUE(link.Start({"insert into Table_updatelog(errtxt) select 'x' from pg_sleep(10)", {}},
                         [&](const TSqlOutcome& result) { outcome = result; }));
  // Its server process halts before it can answer, or time the statement out itself.
  std::string pid;
  const auto since = std::chrono::steady_clock::now();
  while (pid.empty() && std::chrono::steady_clock::now() - since < 10s) {
    PGresult* r = PQexec(admin,
                         "select pid from pg_stat_activity where state = 'active' and query like "
                         "'%pg_sleep(10)%' and pid <> pg_backend_pid()");
    if (PQntuples(r) == 1) pid = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(admin);
  ASSERT_FALSE(pid.empty());
  // SIGSTOP freezes the server process, so it neither answers nor times the statement out; the
  // link must give up on its own.
  kill(std::stoi(pid), SIGSTOP);
  const bool ended = TurnUntil(
      loop, [&] { return outcome.has_value(); }, 10s);
  // Resumed before any assertion, so a failure here does not leave the server process frozen.
  kill(std::stoi(pid), SIGCONT);
  ASSERT_TRUE(ended);
  EXPECT_EQ(outcome->ErrorCode, TSqlService::kUnavailable) << outcome->ErrorText;
  // A new connection takes the next command.
  EXPECT_TRUE(TurnUntil(
      loop, [&] { return link.Ready(); }, 10s));
}

// A node of a cluster counts the cluster's rows and stores the halt for every node.
TEST_F(PostgresServiceTest, ARolloutCountsTheClustersRowsAndHaltsForAll) {
  char pattern[] = "/tmp/ferrolin-rollout-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  std::filesystem::create_directories(dir / "files" / "upgradefiles");
  TRolloutState state;
  state.Version = "2.33";
  state.Previous = "2.32";
  // Start and failure rows are set to the last update-log row now, so only failures logged after
  // this point count.
  state.StartRow = state.FailureRow = LastUpdateLogRow({dir, server_->Url()});
  ASSERT_EQ(SaveRollout(dir, state), "");
  const TRollout rollout(dir, server_->Url());
  const std::string failure = "insert into Table_updatelog(computer_code,errtxt) values('pc','x')";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Exec(failure).Ok);
  // After two failures PC-1 still gets the new version; the third below turns it back to 2.32.
  EXPECT_EQ(rollout.VersionFor("2.33", "PC-1"), "2.33");
  ASSERT_TRUE(Exec(failure).Ok);
  EXPECT_EQ(rollout.VersionFor("2.33", "PC-1"), "2.32");
  // The halt is saved both to the rollout folder and to the database for the other nodes.
  EXPECT_TRUE(LoadRollout(dir)->Halted);
  PGconn* admin = PQconnectdb(server_->Url().c_str());
  PGresult* stored = PQexec(admin,
                            "select convert_from(content, 'UTF8') from ferrolin_files "
                            "where name = 'upgradefiles/rollout.ini'");
  ASSERT_EQ(PQntuples(stored), 1);
  // The stored file uses CRLF line ends.
  EXPECT_NE(std::string(PQgetvalue(stored, 0, 0)).find("halted=1\r\n"), std::string::npos);
  PQclear(stored);
  PQfinish(admin);
  std::filesystem::remove_all(dir);
}

TEST_F(PostgresServiceTest, ARoleWithMoreRightsThanItsTablesStopsTheStart) {
  PGconn* admin = PQconnectdb(server_->Url().c_str());
  // CREATEDB gives the clients' role a right beyond its tables, which Open must refuse.
  PQclear(PQexec(admin, "ALTER ROLE ferrolin_sql CREATEDB"));
  TPostgresService again("ferrolin", std::chrono::seconds(1));
  std::string error;
  EXPECT_FALSE(again.Open(server_->Url(), error));
  EXPECT_NE(error.find("may do more than read and write"), std::string::npos) << error;
  // Revoked before reopening, so the role is as before for later tests.
  PQclear(PQexec(admin, "ALTER ROLE ferrolin_sql NOCREATEDB"));
  PQfinish(admin);
  // The same service object can Open again after a refused Open.
  EXPECT_TRUE(again.Open(server_->Url(), error)) << error;
}

}  // namespace
}  // namespace ferrolin::testing
