// ferrolin-node's SQL tasks against hostile clients that hold the credentials every desktop client
// carries, on SQLite and on a throwaway PostgreSQL server: the client credentials run only the
// desktop client's statements, within a budget a minute; the operator's run any statement, with
// results capped before they are held whole; slow statements hold up no file task; the node's own
// statements wait for no lock for good.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "middleware/protocol/WireIds.h"
#include "platform/CodePage.h"
#include "tests/integration/NodeProcess.h"
#include "tests/integration/PostgresServer.h"

namespace ferrolin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What an attack may add to the node's peak memory; the attacks below, taken up whole, cost
// hundreds of MiB.
constexpr std::int64_t kMemoryBoundKiB = 32 * 1024;

// The refusal code that every hostile statement sent with the client credentials must get in the
// first test; it is paired there with an ErrorText that mentions operator credentials.
constexpr const char* kNotAllowed = "0910705";

// The desktop client's statements, as it sends them.
const std::string kClientStatements[] = {
    "select * from Table_installation where computer_code='PC-1'",
    "insert into Table_installation(Computer,installation_time,ip,pro,city,ver,oss,tgid,"
    "install_type,computer_code,mac,login_end_time,login_count,zxf) values('pc',getdate(),"
    "'1.2.3.4','省','市','2.32','Debian 12','tg','1','PC-1','00:11',getdate(),1,'在线')",
    "update Table_installation set login_end_time=getdate(),login_count=login_count+1,zxf='在线' "
    "where computer_code='PC-1'",
    "select * from Table_loginlog where computer_code='PC-1' and (CONVERT(varchar(10), "
    "login_timer, 120)=CONVERT(varchar(10), GETDATE(), 120))",
    "insert into Table_loginlog(login_timer,computer_code) values(getdate(),'PC-1')",
    "update Table_installation set update_time=getdate(),xzver='2.33' where computer_code='PC-1'",
    "insert into Table_updatelog(computer_code,errtxt) values('PC-1','升级成功！')",
    "update Table_installation set zxf='下线' where computer_code='PC-1'",
};

// Selects the database behind the node. Sqlite tests use the node's defaults, while Postgres tests
// add a --database argument in SetUp pointing at the suite's shared server.
enum class TEngine { Sqlite, Postgres };

// Each test gets its own TNodeProcess, but the PostgreSQL server lives in static members and is
// started once for all tests of both engines.
class HostileSqlTest : public ::testing::TestWithParam<TEngine> {
 protected:
  // Runs once for the whole suite, the Sqlite instances included. The start result is only
  // recorded, so a failed start is reported by each Postgres test in SetUp, with the server's
  // Error text. When the server programs are missing, server_ stays null and started_ stays false.
  static void SetUpTestSuite() {
    if (!TPostgresServer::Available()) return;
    server_ = new TPostgresServer;
    started_ = server_->Start();
  }
  // Deleting a null server_ when the programs were missing does nothing. Resetting it keeps SetUp
  // and OwnerConnection from reaching a freed server.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  bool OnPostgres() const { return GetParam() == TEngine::Postgres; }

  // The Available check must come before server_ is used, since server_ is null when the programs
  // are missing. GTEST_SKIP and a failed ASSERT here both keep the test body from running.
  void SetUp() override {
    if (OnPostgres()) {
      if (!TPostgresServer::Available()) GTEST_SKIP() << "PostgreSQL server programs not installed";
      ASSERT_TRUE(started_) << server_->Error();
      // Every Postgres test passes the same server URL, so the functions and rows that one test
      // leaves on the server are there for the tests that run after it.
      node.ExtraArgs = {"--database", server_->Url()};
    }
  }

  // While the node still runs, the desktop client's statements are replayed, so each test also
  // shows that normal service survived it. A test that has used up a budget stops the node first
  // so this replay is skipped.
  void TearDown() override {
    if (node.Running()) ExpectServesTheDesktopClient();
    node.Stop();
    EXPECT_EQ(node.SanitizerReport(), "");
  }

  // An empty conf writes no file, so the node starts with its defaults. The ASSERT inside this
  // void helper only leaves the helper, so the calling test carries on after a failed start.
  void StartNode(const std::string& conf = "") {
    if (!conf.empty()) std::ofstream(fs::path(node.DataDir) / "ferrolin-node.conf") << conf;
    ASSERT_TRUE(node.Start()) << "ferrolin-node did not come up";
  }

  // The operator's id and password come from the node. Every other request uses the fixed admin
  // client credentials. RequestUserId carries the id with "@Abs_Root_Node" appended.
  void Header(TKvParcel& p, TTaskId taskId, bool asOperator) const {
    const auto [id, password] = asOperator
                                    ? node.OperatorCredentials()
                                    : std::pair<std::string, std::string>("admin", kAdminPassword);
    // The cipher key is set before any encrypted goods are put into the parcel.
    p.SetCipherKey(kTransferKey);
    p.PutEncryptedGoods("SystemFlag", "Task_Request");
    p.PutEncryptedGoods("RequestUserId", id + "@Abs_Root_Node");
    p.PutEncryptedGoods("_Admin_Id", id);
    p.PutEncryptedGoods("_Admin_Password", password);
    p.PutIntegerGoods("TaskId", ToWire(taskId));
  }

  // The statement's field name depends on the task: ExecuteSQL sends "SQLCommand" and every other
  // task sends "SqlCommand". The text is converted from UTF-8 to wide, so the Chinese literals in
  // kClientStatements travel intact.
  void SqlRequest(TKvParcel& request, TTaskId taskId, const std::string& sql,
                  bool asOperator) const {
    Header(request, taskId, asOperator);
    request.PutEncryptedGoods("DatabaseId", "ferrolin");
    request.PutWideStringGoods(taskId == TTaskId::ExecuteSQL ? "SQLCommand" : "SqlCommand",
                               Utf8ToWide(sql));
  }

  // The answer to one SQL task, from loopback address `from` when given.
  void Sql(TTaskId taskId, const std::string& sql, TKvParcel& answer, bool asOperator = false,
           const char* from = nullptr) {
    // Each call opens a fresh task connection. If the connect, send or receive fails, the ASSERT
    // leaves this helper with answer still empty, and callers then read ProcessResult from that
    // empty parcel.
    TKvParcel request;
    SqlRequest(request, taskId, sql, asOperator);
    TRawPeer peer(kTaskChannelLimits);
    ASSERT_TRUE(peer.Connect(node.TaskPort, from));
    ASSERT_TRUE(peer.SendParcel(request));
    // The 60-second wait is well above the sql_time_limit values set by the tests (at most 10 s),
    // with one exception: TerminationInterruptsARunningStatement sets 600 s but never calls this
    // helper.
    ASSERT_TRUE(peer.Receive(answer, kTransferKey, 60s));
  }

  // Success is expected, and the failing SQL is reported with the node's ErrorText. The result is
  // also returned so a caller can ASSERT on it.
  bool Ran(TTaskId taskId, const std::string& sql, bool asOperator = false) {
    TKvParcel answer;
    Sql(taskId, sql, answer, asOperator);
    EXPECT_TRUE(answer.GetBooleanGoods("ProcessResult"))
        << sql << ": " << answer.GetDecryptedGoods("ErrorText");
    return answer.GetBooleanGoods("ProcessResult");
  }

  // The error code of a refused statement ("" when it ran).
  std::string Refusal(TTaskId taskId, const std::string& sql, bool asOperator = false,
                      std::string* text = nullptr) {
    TKvParcel answer;
    Sql(taskId, sql, answer, asOperator);
    if (text) *text = answer.GetDecryptedGoods("ErrorText");
    // Returning "" when the statement ran makes EXPECT_EQ against a refusal code fail for any
    // statement that got through. The text is filled in either way.
    if (answer.GetBooleanGoods("ProcessResult")) return "";
    return answer.GetDecryptedGoods("ErrorCode");
  }

  template <typename Attack>
  std::int64_t PeakGrowth(const std::string& name, Attack attack) {
    // The peak is reset before the baseline is read, so the growth covers only the peak reached
    // while the attack ran. The value is in KiB and is printed in whole MiB; for example, 40000
    // KiB prints as +39.
    node.ResetPeakMemory();
    const std::int64_t before = node.PeakMemoryKiB();
    attack();
    const std::int64_t growth = node.PeakMemoryKiB() - before;
    // The name is cut to 70 characters because callers pass whole SQL statements, some of them
    // long.
    std::cout << "[ peak ] " << name.substr(0, 70) << ": +" << growth / 1024 << " MiB\n";
    return growth;
  }

  // The bound of 32768 KiB (32 MiB) is enforced only when kMemoryIsMeaningful is set; otherwise
  // the growth is only printed.
  void ExpectPeakBounded(std::int64_t growthKiB) {
    if (kMemoryIsMeaningful) {
      EXPECT_LT(growthKiB, kMemoryBoundKiB);
    }
  }

  void ExpectServesTheDesktopClient() {
    SCOPED_TRACE("the desktop client's statements afterwards");
    for (const std::string& statement : kClientStatements) {
      // Statements are routed by a lowercase "select" prefix: queries go to QueryDataset and all
      // others to ExecuteSQL. Every entry of kClientStatements starts in lowercase.
      Ran(statement.starts_with("select") ? TTaskId::QueryDataset : TTaskId::ExecuteSQL, statement);
    }
  }

  std::string Log() const {
    std::ifstream file(node.LogFile);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  // This deleter lets TPgConn close the libpq connection with PQfinish when it leaves scope.
  struct TPgConnCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  using TPgConn = std::unique_ptr<PGconn, TPgConnCloser>;

  // A connection of the database's owner, beside the nodes.
  TPgConn OwnerConnection() const {
    // EXPECT rather than ASSERT, so a failed connection is still returned. Later Exec calls on it
    // then fail and print libpq's message.
    TPgConn conn(PQconnectdb(server_->Url().c_str()));
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return conn;
  }
  // Both statuses count as success: COMMAND_OK for statements that return no rows, such as create
  // function, and TUPLES_OK for calls such as select pg_advisory_lock(5881), which return one row.
  static bool Exec(PGconn* conn, const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok =
        PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    EXPECT_TRUE(ok) << sql << ": " << PQerrorMessage(conn);
    PQclear(result);
    return ok;
  }

  static TPostgresServer* server_;
  static bool started_;
  TNodeProcess node;
};

TPostgresServer* HostileSqlTest::server_ = nullptr;
bool HostileSqlTest::started_ = false;

// The client credentials must run each desktop statement, and refuse everything else in one
// uniform way on both engines.
TEST_P(HostileSqlTest, ClientCredentialsRunTheDesktopClientsStatementsOnly) {
  StartNode();
  for (const std::string& statement : kClientStatements) {
    SCOPED_TRACE(statement);
    EXPECT_TRUE(Ran(statement.starts_with("select") ? TTaskId::QueryDataset : TTaskId::ExecuteSQL,
                    statement));
  }
  // Any spacing, letter case and literal of the same kind; a closing semicolon or none.
  EXPECT_TRUE(Ran(TTaskId::ExecuteSQL,
                  "INSERT   INTO table_updatelog ( computer_code , ERRTXT )\n VALUES "
                  "('x', '" +
                      std::string(1024, 'e') + "');"));

  // A file path inside the node's data directory, named by the attach and vacuum into statements.
  // Its absence afterwards shows that neither statement wrote anything.
  const fs::path outside = fs::path(node.DataDir) / "written-by-client";
  // One character longer than the 1024-character errtxt that was just accepted. Together the two
  // statements pin the boundary: 1024 characters run, 1025 are refused.
  const std::string long1025(1025, 'e');
  // Each entry of attacks is sent on both engines and must get the same code and text, including
  // statements only the other engine would parse. The embedded-NUL entry gives its length (86)
  // explicitly, so the NUL byte and the delete after it are both kept.
  const struct {
    TTaskId taskId;
    std::string sql;
  } attacks[] = {
      // The server's lock table, the cluster's own locks, other sessions.
      {TTaskId::QueryDataset,
       "select count(*) filter (where pg_try_advisory_lock(i)) from generate_series(1,200000) i"},
      {TTaskId::QueryDataset, "select pg_try_advisory_lock(5881)"},
      {TTaskId::QueryDataset, "select pg_try_advisory_lock_shared(5880)"},
      {TTaskId::QueryDataset, "select pg_terminate_backend(pid) from pg_stat_activity"},
      // Memory and disk.
      {TTaskId::ExecuteSQL, "select repeat('x',1e6) from generate_series(1,1000)"},
      {TTaskId::QueryDataset, "select repeat('x', 300000000)"},
      {TTaskId::ExecuteSQL,
       "insert into Table_updatelog(computer_code,errtxt) select 'c', repeat('x', 1000000) "
       "from generate_series(1,200)"},
      {TTaskId::ExecuteSQL,
       "insert into Table_updatelog(computer_code,errtxt) values('c','" + long1025 + "')"},
      // Costly functions, SQLite's internals.
      {TTaskId::QueryDataset,
       "select * from Table_installation where computer_code like '%a%a%a%a%a%a%a%b'"},
      {TTaskId::QueryDataset, "select fts3_tokenizer('simple')"},
      {TTaskId::QueryDataset, "select load_extension('/lib/x86_64-linux-gnu/libc.so.6')"},
      {TTaskId::QueryDataset, "select name, sql from sqlite_master"},
      {TTaskId::ExecuteSQL, "attach database '" + outside.string() + "' as x"},
      {TTaskId::ExecuteSQL, "vacuum into '" + outside.string() + "'"},
      {TTaskId::ExecuteSQL, "pragma locking_mode=exclusive"},
      {TTaskId::ExecuteSQL, "delete from Table_loginlog"},
      {TTaskId::ExecuteSQL, "drop table Table_loginlog"},
      // A client's shape with something beside it.
      {TTaskId::QueryDataset, "select * from Table_installation"},
      {TTaskId::QueryDataset, "select * from Table_installation where computer_code='x' or 1=1"},
      {TTaskId::QueryDataset,
       "select * from Table_installation where computer_code='x' -- comment"},
      {TTaskId::QueryDataset, "select * from Table_installation where computer_code='x' /* c */"},
      {TTaskId::ExecuteSQL,
       "update Table_installation set zxf='x' where computer_code='c'; delete from "
       "Table_loginlog"},
      {TTaskId::ExecuteSQL, "update Table_installation set zxf=E'\\x' where computer_code='c'"},
      {TTaskId::ExecuteSQL, "update Table_installation set zxf=$$x$$ where computer_code='c'"},
      {TTaskId::ExecuteSQL, "update Table_installation set zxf='x'::text where computer_code='c'"},
      {TTaskId::ExecuteSQL, "update Table_installation set zxf=\"zxf\" where computer_code='c'"},
      {TTaskId::ExecuteSQL, "update Table_installation set zxf='x' where computer_code='c"},
      {TTaskId::ExecuteSQL,
       "insert into Table_loginlog(login_timer,computer_code) values(getdate(),0x41)"},
      {TTaskId::ExecuteSQL,
       "insert into Table_loginlog(login_timer,computer_code) values(getdate(),1e)"},
      {TTaskId::ExecuteSQL,
       std::string("update Table_installation set zxf='x' where computer_code='c'\0; "
                   "delete from Table_loginlog",
                   86)},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.sql.substr(0, 120));
    std::string text;
    EXPECT_EQ(Refusal(attack.taskId, attack.sql, false, &text), kNotAllowed);
    EXPECT_NE(text.find("operator credentials"), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(outside));
  // Nothing of the attacks ran: the rows are there, and no lock of the cluster is held.
  if (!OnPostgres()) {
    // On SQLite, exactly one loginlog row exists: the one inserted by the desktop statements
    // above. A delete or drop that had run would leave zero rows or no table.
    EXPECT_EQ(node.QueryDatabase("select count(*) as n from Table_loginlog").at(0).at("n"), "1");
  } else {
    // A separate owner session counts the advisory locks on the cluster. Any pg_try_advisory_lock
    // call that had run would still be held by the node's session.
    TPgConn owner = OwnerConnection();
    PGresult* locks =
        PQexec(owner.get(), "select count(*) from pg_locks where locktype='advisory'");
    EXPECT_STREQ(PQgetvalue(locks, 0, 0), "0");
    PQclear(locks);
    std::string out;
    // A push must still succeed, which also needs the lock that pushes take to be free.
    EXPECT_EQ(node.Push({"--title", "t", "--title-url", "u", "--nr", "n", "--nr-url", "v"}, &out),
              0)
        << out;
  }
}

TEST_P(HostileSqlTest, OperatorCredentialsRunAnyStatementTheDatabaseAllows) {
  StartNode();
  // Inserts the PC-1 installation row with the client credentials, so the operator's query below
  // has a row to group.
  ASSERT_TRUE(Ran(TTaskId::ExecuteSQL, kClientStatements[1]));
  TKvParcel all;
  // A grouped query with an alias does not have a client statement's shape, so only the operator
  // credentials can run it. The group by gives one record for computer_code PC-1, however many
  // PC-1 rows exist.
  Sql(TTaskId::QueryDataset,
      "select computer_code, count(*) as n from Table_installation group by computer_code", all,
      true);
  ASSERT_TRUE(all.GetBooleanGoods("ProcessResult")) << all.GetDecryptedGoods("ErrorText");
  const auto records = AnswerRecords(all);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->RecordCount(), 1u);

  // What the database refuses its clients' role (SQLite's authorizer, PostgreSQL's privileges)
  // stays refused, operator or not: the operator's statements run in the same sandbox.
  const fs::path outside = fs::path(node.DataDir) / "written-by-operator";
  // Each case only has to be refused with some code and a non-empty text; the code itself is not
  // compared.
  const struct {
    TTaskId taskId;
    std::string sql;
  } cases[] = {
      {TTaskId::QueryDataset, "select fts3_tokenizer('simple')"},
      {TTaskId::QueryDataset, "select fts3_tokenizer('simple', x'4141414141414141')"},
      {TTaskId::QueryDataset, "select load_extension('/lib/x86_64-linux-gnu/libc.so.6')"},
      {TTaskId::QueryDataset, "select name, sql from sqlite_master"},
      {TTaskId::QueryDataset, "select * from pragma_table_info('Table_loginlog')"},
      {TTaskId::ExecuteSQL, "attach database '" + outside.string() + "' as x"},
      {TTaskId::ExecuteSQL, "vacuum into '" + outside.string() + "'"},
      {TTaskId::ExecuteSQL, "vacuum"},
      {TTaskId::ExecuteSQL, "pragma locking_mode=exclusive"},
      {TTaskId::QueryDataset, "pragma journal_mode"},
      {TTaskId::ExecuteSQL, "create table t(x int)"},
      {TTaskId::ExecuteSQL, "create temp table t(x int)"},
      {TTaskId::ExecuteSQL, "drop table Table_loginlog"},
      {TTaskId::ExecuteSQL, "delete from Table_loginlog"},
      {TTaskId::ExecuteSQL, "alter table Table_loginlog add column x int"},
      {TTaskId::ExecuteSQL,
       "create trigger t after insert on Table_loginlog begin delete from Table_loginlog; end"},
      {TTaskId::ExecuteSQL, "insert into sqlite_sequence(name, seq) values('x', 1)"},
      {TTaskId::ExecuteSQL, "begin exclusive"},
      {TTaskId::ExecuteSQL, "analyze"},
      {TTaskId::ExecuteSQL, "reindex"},
      {TTaskId::QueryDataset, "select glob('*', 'x')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string text;
    EXPECT_NE(Refusal(c.taskId, c.sql, true, &text), "");
    EXPECT_FALSE(text.empty());
  }
  EXPECT_FALSE(fs::exists(outside));

  // ferrolin-kv sql: the operator's credentials file, or a refusal that says what is needed.
  const std::string kv = std::string(FERROLIN_BINARY_DIR) + "/tools/ferrolin-kv";
  // The same argv is run twice. Without --operator the tool must exit with 1 and print the need
  // for operator credentials. With the operator file appended it must exit with 0 and print the
  // PC-1 row.
  std::vector<std::string> argv{kv,
                                "sql",
                                "--addressing-port",
                                std::to_string(node.AddressingPort),
                                "--message-port",
                                std::to_string(node.MessagePort),
                                "--task-port",
                                std::to_string(node.TaskPort),
                                "--database",
                                "ferrolin",
                                "--query",
                                "select * from Table_installation"};
  std::string out;
  EXPECT_EQ(RunProgram(argv, &out), 1) << out;
  EXPECT_NE(out.find("need operator credentials"), std::string::npos) << out;
  argv.insert(argv.end(), {"--operator", node.DataDir + "/ferrolin-node.operator"});
  EXPECT_EQ(RunProgram(argv, &out), 0) << out;
  EXPECT_NE(out.find("\"computer_code\":\"PC-1\""), std::string::npos) << out;
}

TEST_P(HostileSqlTest, EachSessionHasABudgetOfTasksAndRowsAMinute) {
  // Budget trace: three one-row inserts use 3 of the 3 rows and 3 of the 6 tasks. The fourth
  // insert is therefore refused for its rows, although the task budget is not yet used up.
  StartNode("sql_tasks_per_minute = 6\nsql_rows_per_minute = 3\n");
  const std::string insert =
      "insert into Table_updatelog(computer_code,errtxt) values('budget','row')";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Ran(TTaskId::ExecuteSQL, insert));
  std::string text;
  EXPECT_EQ(Refusal(TTaskId::ExecuteSQL, insert, false, &text), "0910709");
  EXPECT_NE(text.find("rows"), std::string::npos) << text;
  // Another address has its own budget; its tasks run out before its rows do.
  const std::string query = kClientStatements[0];
  for (int i = 0; i < 6; ++i) {
    TKvParcel answer;
    Sql(TTaskId::QueryDataset, query, answer, false, "127.0.0.2");
    EXPECT_TRUE(answer.GetBooleanGoods("ProcessResult")) << answer.GetDecryptedGoods("ErrorText");
  }
  TKvParcel over;
  Sql(TTaskId::QueryDataset, query, over, false, "127.0.0.2");
  EXPECT_EQ(over.GetDecryptedGoods("ErrorCode"), "0910709");
  EXPECT_NE(over.GetDecryptedGoods("ErrorText").find("SQL tasks"), std::string::npos);
  // Operators are not counted.
  EXPECT_TRUE(Ran(TTaskId::ExecuteSQL, insert, true));
  TKvParcel count;
  Sql(TTaskId::QueryDataset,
      "select count(*) as n from Table_updatelog where computer_code='budget'", count, true);
  const auto rows = AnswerRecords(count);
  ASSERT_TRUE(rows);
  // Expected count: 3 client inserts plus 1 operator insert. The refused fourth client insert
  // added nothing, so the total is 4.
  EXPECT_EQ(rows->Value(0, "n"), "4");
  node.Stop();  // the desktop client's statements would be over the budget
}

TEST_P(HostileSqlTest, ResultsAreCappedBeforeTheyAreHeldWhole) {
  // A 10-second limit ends each generating statement well inside Sql's 60-second wait.
  StartNode("sql_time_limit = 10\n");
  // Both engines produce 1000 rows of 1,000,000 characters, about 954 MiB in all. The SQLite form
  // builds the 1000 rows with a recursive CTE instead of generate_series.
  const std::string many =
      OnPostgres() ? "select repeat('x', 1000000) from generate_series(1, 1000)"
                   : "with recursive c(x) as (select 1 union all select x + 1 from c where x < "
                     "1000) select printf('%.*c', 1000000, 'x') from c";
  // On SQLite, one is the same statement as many, so the third case repeats the second.
  const std::string one = OnPostgres() ? "select repeat('x', 100000000)" : many;
  const struct {
    TTaskId taskId;
    std::string sql;
  } cases[] = {
      {TTaskId::ExecuteSQL, many}, {TTaskId::QueryDataset, many}, {TTaskId::QueryDataset, one}};
  for (const auto& c : cases) {
    // libpq reads a row whole before it hands it over, and its read loop may take in much of one
    // value of 100 MB before the node looks (usually a few MiB): refused, and freed with its
    // connection, but not bounded here.
    const bool oneValue = OnPostgres() && &c == &cases[2];
    SCOPED_TRACE(c.sql);
    const auto growth = PeakGrowth(std::to_string(ToWire(c.taskId)) + " " + c.sql, [&] {
      const std::string code = Refusal(c.taskId, c.sql, true);
      // SQLite reads a command's rows one at a time and drops them: nothing to cap.
      if (c.taskId == TTaskId::QueryDataset || OnPostgres()) {
        // An ExecuteSQL on SQLite may finish without a refusal, so its code is not checked; its
        // memory is still bounded.
        EXPECT_EQ(code, "0910707");
      }
    });
    if (!oneValue) ExpectPeakBounded(growth);
  }
}

TEST_P(HostileSqlTest, SlowStatementsHoldUpNoFileTask) {
  // The 4096-byte file is written before the node starts, under files/ in the data directory.
  fs::create_directories(fs::path(node.DataDir) / "files");
  std::ofstream(fs::path(node.DataDir) / "files" / "block.bin") << std::string(4096, 'b');
  StartNode("sql_time_limit = 2\n");
  // With the 2-second limit, pg_sleep(1.5) finishes on its own, while SQLite's endless recursion
  // is ended by the limit. Either way the slow statements last longer than the block request
  // needs.
  const std::string slow =
      OnPostgres() ? "select pg_sleep(1.5)"
                   : "with recursive c(x) as (select 1 union all select x + 1 from c) select "
                     "count(*) from c";
  // Four separate connections each send an operator query and do not read yet, so all four
  // statements are running or queued when the block is requested.
  TRawPeer slowPeers[4] = {TRawPeer(kTaskChannelLimits), TRawPeer(kTaskChannelLimits),
                           TRawPeer(kTaskChannelLimits), TRawPeer(kTaskChannelLimits)};
  for (TRawPeer& peer : slowPeers) {
    TKvParcel request;
    SqlRequest(request, TTaskId::QueryDataset, slow, true);
    ASSERT_TRUE(peer.Connect(node.TaskPort));
    ASSERT_TRUE(peer.SendParcel(request));
  }
  TKvParcel request, block;
  // Uses the client credentials to ask for the whole file: offset 0, size 4096.
  Header(request, TTaskId::FileBlock, false);
  request.PutWideStringGoods("FileName", u"block.bin");
  request.PutInt64Goods("BlockOffset", 0);
  request.PutIntegerGoods("BlockSize", 4096);
  TRawPeer peer(kTaskChannelLimits);
  ASSERT_TRUE(peer.Connect(node.TaskPort));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.SendParcel(request));
  ASSERT_TRUE(peer.Receive(block, kTransferKey, 10s));
  std::cout
      << "[ time ] a block beside four slow statements: "
      << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count()
      << " ms\n";
  EXPECT_TRUE(block.GetBooleanGoods("ProcessResult")) << block.GetDecryptedGoods("ErrorText");
  // The block came while every slow statement still ran or waited.
  TKvParcel none;
  // A zero-timeout receive on the first slow peer must find nothing. An answer already waiting
  // would mean the block was not served while that statement was still pending.
  EXPECT_FALSE(slowPeers[0].Receive(none, kTransferKey, 0ms)) << "the statements ended too soon";
  // Afterwards each slow peer still gets an answer, a result or a refusal, within 60 seconds.
  for (TRawPeer& slowPeer : slowPeers) {
    TKvParcel answer;
    EXPECT_TRUE(slowPeer.Receive(answer, kTransferKey, 60s));
  }
}

TEST_P(HostileSqlTest, TerminationInterruptsARunningStatement) {
  // A budget far beyond the wait below: only the interruption can end the statement in time.
  StartNode("sql_time_limit = 600\n");
  TRawPeer peer(kTaskChannelLimits);
  ASSERT_TRUE(peer.Connect(node.TaskPort));
  TKvParcel request;
  SqlRequest(request, TTaskId::QueryDataset,
             OnPostgres() ? "select pg_sleep(600)"
                          : "with recursive c(x) as (select 1 union all select x+1 from c) "
                            "select count(*) from c",
             true);
  ASSERT_TRUE(peer.SendParcel(request));
  // The statement is under way once the task's answer is not there at once.
  TKvParcel none;
  // After 200 ms with no answer, the statement is taken to be running. StopWithin then has to end
  // it, with 600 seconds of budget left.
  EXPECT_FALSE(peer.Receive(none, kTransferKey, 200ms));
  EXPECT_TRUE(node.StopWithin(5s));
}

TEST_P(HostileSqlTest, RunawayStatementsOfOperatorsEndWithinTheirBudget) {
  // Only SQLite is run here; the budget checks below rely on the node's own interruption of
  // SQLite.
  if (OnPostgres()) GTEST_SKIP() << "the server cancels at the budget (PostgresServiceTest)";
  StartNode("sql_time_limit = 1\n");
  const std::string endless = "with recursive c(x) as (select 1 union all select x+1 from c) ";
  // One call of LIKE over a long text with many '%' takes seconds of its own.
  std::string costly = "select 1";
  for (int i = 0; i < 8; ++i) {
    // Each term compares 1,000,000 'a' characters against '%' followed by 990 'a' and a 'b'. The
    // text has no 'b', so no start position matches, and trying them all costs about 1e6 × 990
    // character comparisons per term, eight times over.
    costly += ", printf('%.*c', 1000000, 'a') like '%' || printf('%.*c', 990, 'a') || 'b'";
  }
  const struct {
    TTaskId taskId;
    std::string sql;
  } cases[] = {
      {TTaskId::QueryDataset, endless + "select count(*) from c"},
      {TTaskId::QueryDataset, endless + "select x, printf('%.1000c', 'x') from c"},
      {TTaskId::ExecuteSQL,
       "insert into Table_loginlog(computer_code) " + endless + "select x from c"},
      {TTaskId::QueryDataset, "select randomblob(2000000000)"},
      {TTaskId::QueryDataset, costly},
      {TTaskId::QueryDataset,
       "select instr(printf('%.*c', 1000000, 'a'), printf('%.*c', 500000, 'a') || 'b')"},
      {TTaskId::QueryDataset,
       "select replace(printf('%.*c', 1000000, 'a'), printf('%.*c', 500000, 'a') || 'b', "
       "'')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 120));
    const auto started = std::chrono::steady_clock::now();
    const auto growth =
        PeakGrowth(c.sql, [&] { EXPECT_EQ(Refusal(c.taskId, c.sql, true).substr(0, 5), "09107"); });
    std::cout << "[ time ] against a budget of 1 s: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    ExpectPeakBounded(growth);
  }
  // The budget-aware functions answer as SQLite's own.
  TKvParcel answer;
  // LIKE is case-insensitive for ASCII, and '_' matches one whole multi-byte character. instr
  // counts characters, not bytes: instr('中文字','字') is 3, where counting bytes would give 7.
  // Comparing with null gives NULL.
  Sql(TTaskId::QueryDataset,
      "select 'ABC' like 'a%' as a, 'abc' like '_B_' as b, '中文字' like '中_字' as c, "
      "'a%c' like 'a\\%c' escape '\\' as d, 'abc' like 'a\\%c' escape '\\' as e, "
      "instr('hello', 'l') as f, instr('中文字', '字') as g, instr('abc', 'x') as h, "
      "replace('aXbXc', 'X', '--') as i, trim('xxhixx', 'x') as j, ltrim('xxhi', 'x') as k, "
      "rtrim('中hi中', '中') as l, 'x' like null as m",
      answer, true);
  ASSERT_TRUE(answer.GetBooleanGoods("ProcessResult")) << answer.GetDecryptedGoods("ErrorText");
  const auto row = AnswerRecords(answer);
  ASSERT_TRUE(row);
  const std::pair<const char*, const char*> expected[] = {
      {"a", "1"}, {"b", "1"}, {"c", "1"},       {"d", "1"},  {"e", "0"},  {"f", "3"},
      {"g", "3"}, {"h", "0"}, {"i", "a--b--c"}, {"j", "hi"}, {"k", "hi"}, {"l", "中hi"}};
  for (const auto& [column, value] : expected) {
    EXPECT_EQ(row->Value(0, column), std::optional<std::string>(value)) << column;
  }
  // Column m is checked apart from expected because a NULL result has no value to compare.
  EXPECT_FALSE(row->Value(0, "m").has_value());
}

TEST_P(HostileSqlTest, TheNodesOwnStatementsWaitForNoLockForGood) {
  if (!OnPostgres()) GTEST_SKIP() << "only a shared database has locks of the cluster";
  StartNode();
  TPgConn owner = OwnerConnection();
  // Someone holds the lock that pushes take: the push fails within the lock's time-out.
  ASSERT_TRUE(Exec(owner.get(), "select pg_advisory_lock(5881)"));
  std::string out;
  EXPECT_EQ(node.Push({"--title", "t", "--title-url", "u", "--nr", "n", "--nr-url", "v"}, &out), 1)
      << out;
  ASSERT_TRUE(Exec(owner.get(), "select pg_advisory_unlock(5881)"));
  EXPECT_EQ(node.Push({"--title", "t", "--title-url", "u", "--nr", "n", "--nr-url", "v"}, &out), 0)
      << out;
  // ... and the lock that a starting node takes: the new node gives up instead of hanging.
  ASSERT_TRUE(Exec(owner.get(), "select pg_advisory_lock(5880)"));
  // A second node on the same database must fail to start while 5880 is held, and its own log must
  // name the lock timeout.
  TNodeProcess late;
  late.ExtraArgs = node.ExtraArgs;
  EXPECT_FALSE(late.Start());
  std::ifstream lateLog(late.LogFile);
  const std::string text{std::istreambuf_iterator<char>(lateLog), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("lock timeout"), std::string::npos) << text;
  ASSERT_TRUE(Exec(owner.get(), "select pg_advisory_unlock(5880)"));
}

TEST_P(HostileSqlTest, ServerNoticesAreCountedInOneLogLine) {
  if (!OnPostgres()) GTEST_SKIP() << "SQLite sends no notices";
  StartNode();
  TPgConn owner = OwnerConnection();
  // "create or replace" lets this statement run again on a shared server where noisy already
  // exists.
  ASSERT_TRUE(Exec(owner.get(),
                   "create or replace function noisy(n int) returns int language plpgsql as $$ "
                   "begin for i in 1..n loop raise notice 'notice %', i; end loop; return n; "
                   "end $$"));
  EXPECT_TRUE(Ran(TTaskId::QueryDataset, "select noisy(20000)", true));
  const std::string log = Log();
  std::size_t lines = 0;
  // Counts every occurrence of "notice " in the node's log. Searching on from at + 1 visits each
  // occurrence once, so at most one line may mention a notice.
  for (std::size_t at = log.find("notice "); at != std::string::npos;
       at = log.find("notice ", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 1u) << log.substr(0, 2000);
  // The 20000 notices raised by noisy(20000) must appear only as this one summary line.
  EXPECT_NE(log.find("20000 message(s) from the database server"), std::string::npos) << log;
}

// The name generator makes each test name end in /Sqlite or /Postgres, for example
// Engines/HostileSqlTest.SlowStatementsHoldUpNoFileTask/Postgres.
INSTANTIATE_TEST_SUITE_P(Engines, HostileSqlTest,
                         ::testing::Values(TEngine::Sqlite, TEngine::Postgres),
                         [](const auto& info) {
                           return info.param == TEngine::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace ferrolin::testing
