// The client's services end to end: a TUserConnection to a real ferrolin-node over loopback, and
// the remote SQL accessor, the remote INI file, the file transfer and the upgrade engine on it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "middleware/formats/ReleaseSignature.h"
#include "middleware/formats/Sha256.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/services/DBAPool.h"
#include "middleware/services/Dataset.h"
#include "middleware/services/DbAccessor.h"
#include "middleware/services/FileTransfer.h"
#include "middleware/services/KvUpgrade.h"
#include "middleware/services/RemoteIniFile.h"
#include "middleware/session/SocketPool.h"
#include "middleware/session/UserConnection.h"
#include "platform/CodePage.h"
#include "platform/MessageLoop.h"
#include "tests/integration/FaultProxy.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills `size` bytes with the low byte of each step of a xorshift32 sequence from a fixed nonzero
// seed, so equal sizes give equal bytes and a shorter pattern is a prefix of a longer one. The
// bytes look random, so a block that is misplaced, repeated or left zero fails the comparison.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    // The three shift-xor steps of one xorshift32 round, joined by commas; a zero state would stay
    // zero forever, which is why the seed is nonzero.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // The cast keeps only the low 8 bits of the state for each byte.
    b = static_cast<char>(x);
  }
  return bytes;
}

// Reads a whole file as bytes; a file that cannot be opened gives an empty string, the same as an
// empty file, so callers such as Log() need no existence check.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Binary mode plus rdbuf copies the bytes unchanged, so they compare exactly with the Pattern
  // that was written.
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own started node with a published version ini, a local download folder inside
// the node's data folder, and a connected TUserConnection that every service below shares.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files the node serves live under DataDir/files; upgradefiles has to exist before Write,
    // because an ofstream creates no folders.
    const fs::path files = fs::path(node.DataDir) / "files" / "upgradefiles";
    fs::create_directories(files);
    // Written before the node starts, with CRLF line ends; the INI, publish and rollout tests read
    // "2.33" back from it.
    Write("upgradefiles/qntupgrade.ini", "[ver]\r\nvernumber=2.33\r\n");
    // A fatal failure in SetUp skips the test body, so no test runs against a node that never came
    // up.
    ASSERT_TRUE(node.Start()) << "ferrolin-node did not come up";
    local_ = fs::path(node.DataDir) / "local";
    fs::create_directories(local_);

    // Connect must succeed here, since every accessor, INI reader, transfer and upgrade below uses
    // this one connection.
    PointAtNode(connection, node);
    ASSERT_TRUE(connection.Connect());
  }

  // Sanitizer builds of the node report into its log; a report fails the test.
  void TearDown() override {
    // The node is stopped first, so its log is complete when the sanitizer report is read from it.
    node.Stop();
    EXPECT_EQ(node.SanitizerReport(), "");
  }

  // `remote` is relative to DataDir/files and uses '/', while the client names the same files with
  // backslashes, as in upgradefiles\\qntupgrade.ini. Missing parent folders are not created.
  void Write(const std::string& remote, const std::string& bytes) {
    std::ofstream(fs::path(node.DataDir) / "files" / remote, std::ios::binary) << bytes;
  }

  TNodeProcess node;
  TUserConnection connection;
  // Local folder that downloads are written to; it lies inside the node's data folder.
  fs::path local_;
};

// ---- Remote SQL ----

class RemoteSqlTest : public ServicesTest {
 protected:
  // The client's way: an accessor from the pool for each statement.
  bool Exec(const std::u16string& sql, std::u16string* errorCode = nullptr,
            std::u16string* errorText = nullptr) {
    // Configured on every acquire, so a statement never depends on settings an earlier user left
    // on a pooled accessor.
    TDBAccessor* accessor = pool.AcquireAccessor();
    EXPECT_NE(accessor, nullptr);
    Configure(*accessor);
    // The row count is filled by ExecuteSQL, but Exec returns only success.
    std::int32_t affected = -1;
    const bool ok = accessor->ExecuteSQL(sql, affected);
    std::u16string code, text;
    // Read before the accessor goes back to the pool. Taking the pair also clears it, as the
    // refused-statement test shows with its second take.
    accessor->TakeLastError(code, text);
    if (errorCode) *errorCode = code;
    if (errorText) *errorText = text;
    pool.ReleaseAccessor(accessor);
    return ok;
  }
  // Fills `dataset` in place, so the caller can read fields from it with Field after the accessor
  // is released.
  std::size_t Rows(const std::u16string& sql, TDataset& dataset) {
    TDBAccessor* accessor = pool.AcquireAccessor();
    Configure(*accessor);
    EXPECT_TRUE(accessor->QueryDataset(sql, dataset)) << accessor->LastErrorText();
    pool.ReleaseAccessor(accessor);
    return dataset.RecordCount();
  }
  void Configure(TDBAccessor& accessor) {
    accessor.SetUserConnection(&connection);
    accessor.SetTargetNodeId(connection.UserNodeId());
    accessor.SetTargetDatabaseId("ferrolin");
    accessor.SetEnableBCD(false);
  }
  // Reads row 0 only. A SQL NULL becomes "<NULL>", so it can be told apart from an empty string.
  std::string Field(TDataset& dataset, const char* name) {
    return dataset.Recordset()->Value(0, name).value_or("<NULL>");
  }

  TDBAPool pool;
};

// Plays a client's life against Table_installation and the logs: install, a second sign-in, an
// upgrade and going offline, checking the counters and flags after each step.
TEST_F(RemoteSqlTest, TheClientsStatementsChangeTheRows) {
  // The quotes belong to the value, so `code` can be pasted straight into each statement.
  const std::u16string code = u"'PC-7'";
  const std::u16string installation =
      u"select * from Table_installation where computer_code=" + code;
  // CONVERT to varchar(10) with style 120 keeps only the yyyy-mm-dd part, so only rows logged
  // today match.
  const std::u16string todaysLog =
      u"select * from Table_loginlog where computer_code=" + code +
      u" and (CONVERT(varchar(10), login_timer, 120)=CONVERT(varchar(10), GETDATE(), 120))";
  TDataset dataset;
  // The data folder is fresh for each test, so the computer starts out unknown.
  EXPECT_EQ(Rows(installation, dataset), 0u);

  ASSERT_TRUE(
      Exec(u"insert into Table_installation(Computer,installation_time,ip,pro,city,ver,oss,"
           u"tgid,install_type,computer_code,mac,login_end_time,login_count,zxf) values("
           u"'desk',getdate(),'10.0.0.9','浙江','杭州','2.32','Linux 6.1','tg','1'," +
           code + u",'00:11:22:33:44:55',getdate(),1,'在线')"));
  ASSERT_EQ(Rows(installation, dataset), 1u);
  EXPECT_EQ(Field(dataset, "login_count"), "1");
  EXPECT_EQ(Field(dataset, "city"), "杭州");
  // Every column of the result must be writable; a read-only flag on any of them fails here,
  // naming the column.
  for (const auto& field : dataset.Fields()) EXPECT_FALSE(field.ReadOnly) << field.Name;

  // login_count+1 turns the 1 from the insert into the 2 checked at the end.
  ASSERT_TRUE(
      Exec(u"update Table_installation set login_end_time=getdate(),login_count=login_count+1,"
           u"zxf='在线' where computer_code=" +
           code));
  // The installation update wrote nothing to the login log, so today's log is still empty.
  EXPECT_EQ(Rows(todaysLog, dataset), 0u);
  ASSERT_TRUE(Exec(u"insert into Table_loginlog(login_timer,computer_code) values(getdate()," +
                   code + u")"));
  EXPECT_EQ(Rows(todaysLog, dataset), 1u);
  ASSERT_TRUE(
      Exec(u"update Table_installation set update_time=getdate(),xzver='2.33' where "
           u"computer_code=" +
           code));
  ASSERT_TRUE(Exec(u"insert into Table_updatelog(computer_code,errtxt) values(" + code +
                   u",'升级成功！')"));
  ASSERT_TRUE(Exec(u"update Table_installation set zxf='下线' where computer_code=" + code));

  ASSERT_EQ(Rows(installation, dataset), 1u);
  EXPECT_EQ(Field(dataset, "login_count"), "2");
  EXPECT_EQ(Field(dataset, "zxf"), "下线");
  EXPECT_EQ(Field(dataset, "xzver"), "2.33");
  EXPECT_NE(Field(dataset, "update_time"), "<NULL>");
  // The client has no statement that reads the update log: read the node's database itself.
  std::string log;
  // The sqlite3 shell prints one line per row, hence the trailing newline in the expected text.
  // Its exit code must be 0, and its output is shown on failure.
  ASSERT_EQ(RunProgram({"/usr/bin/sqlite3", node.DataDir + "/ferrolin.sqlite",
                        "select errtxt from Table_updatelog where computer_code='PC-7'"},
                       &log),
            0)
      << log;
  EXPECT_EQ(log, "升级成功！\n");
}

// One refused statement followed by a good one: each event fires once per call, and the failure's
// error pair survives the success until it is taken.
TEST_F(RemoteSqlTest, ARefusedStatementGivesTheNodesErrorPairOnce) {
  TDBAccessor* accessor = pool.AcquireAccessor();
  Configure(*accessor);
  int failed = 0, succeeded = 0;
  // Counting both events shows that the success does not also count as a failure, and the reverse.
  accessor->OnCommandFail = [&](TDBAccessor*) { ++failed; };
  accessor->OnCommandSuccess = [&](TDBAccessor*) { ++succeeded; };
  std::int32_t affected = 0;
  EXPECT_FALSE(accessor->ExecuteSQL(u"update Table_nothing set a=1", affected));
  // A later success keeps the pair until it is taken.
  EXPECT_TRUE(accessor->ExecuteSQL(
      u"update Table_installation set zxf='在线' where computer_code='nobody'", affected));
  // The update succeeds although no row matches 'nobody', so the count is 0.
  EXPECT_EQ(affected, 0);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(succeeded, 1);
  std::u16string code, text;
  // The first take returns the refusal's pair, although a successful call came after it.
  accessor->TakeLastError(code, text);
  EXPECT_EQ(code, u"0910705");  // not a statement of the client's
  // The node's text arrives as UTF-16 and is converted before searching for the phrase.
  EXPECT_NE(WideToUtf8(text).find("operator credentials"), std::string::npos);
  // A second take finds nothing: taking cleared the pair.
  accessor->TakeLastError(code, text);
  EXPECT_EQ(code, u"");
  EXPECT_EQ(text, u"");

  TDataset dataset;
  // A database id the node does not know; the query fails with its own code, read without taking
  // it.
  accessor->SetTargetDatabaseId("elsewhere");
  EXPECT_FALSE(accessor->QueryDataset(
      u"select * from Table_installation where computer_code='nobody'", dataset));
  EXPECT_EQ(accessor->LastErrorCode(), "0910701");
  pool.ReleaseAccessor(accessor);
}

TEST_F(RemoteSqlTest, NotReadyAndLostConnectionErrors) {
  // A plain accessor outside the pool, so no pooled accessor is left configured with the blank id.
  TDBAccessor accessor;
  Configure(accessor);
  int failed = 0;
  accessor.OnCommandFail = [&](TDBAccessor*) { ++failed; };
  std::int32_t affected = 0;
  TDataset dataset;

  // An id of spaces counts as missing: both calls fail before anything is sent, each with its own
  // code, and no fail event is raised.
  accessor.SetTargetDatabaseId("   ");
  EXPECT_FALSE(accessor.ExecuteSQL(u"select 1", affected));
  EXPECT_EQ(accessor.LastErrorCode(), "0210705");
  EXPECT_FALSE(accessor.QueryDataset(u"select 1", dataset));
  EXPECT_EQ(accessor.LastErrorCode(), "0206104");
  EXPECT_EQ(failed, 0);  // not being ready raises nothing

  accessor.SetTargetDatabaseId("ferrolin");
  // The node is killed, not stopped, so the connection may or may not have noticed the loss by the
  // time of the next call.
  node.Kill();
  EXPECT_FALSE(accessor.ExecuteSQL(u"delete from Table_loginlog", affected));
  // The code depends on whether the connection still thinks it is connected, checked after the
  // failed call.
  EXPECT_EQ(accessor.LastErrorCode(), connection.Connected() ? "0210708" : "0210705");
}

// ---- Remote INI file ----

TEST_F(ServicesTest, RemoteIniFileReadsThePublishedVersion) {
  TRemoteIniFile ini;
  ini.SetUserConn(&connection);
  ini.SetTargetNodeId("china");
  // Remote names use backslashes, while the fixture's Write used '/'.
  ini.SetIniFilename(u"upgradefiles\\qntupgrade.ini");
  EXPECT_TRUE(ini.ProbeIniFile());
  std::u16string value = u"untouched";
  // A present key gives its value and true. A missing key in a present file still gives true, with
  // the default.
  ASSERT_TRUE(ini.ReadString(u"ver", u"vernumber", u"0", value));
  EXPECT_EQ(value, u"2.33");
  ASSERT_TRUE(ini.ReadString(u"ver", u"missing", u"0", value));
  EXPECT_EQ(value, u"0");

  // With the file absent, both probe and read fail, and the read leaves `value` as it was.
  ini.SetIniFilename(u"upgradefiles\\absent.ini");
  EXPECT_FALSE(ini.ProbeIniFile());
  value = u"untouched";
  EXPECT_FALSE(ini.ReadString(u"ver", u"vernumber", u"0", value));
  EXPECT_EQ(value, u"untouched");

  // A target node id of spaces also makes the read fail.
  ini.SetTargetNodeId("  ");
  EXPECT_FALSE(ini.ReadString(u"ver", u"vernumber", u"0", value));
}

// Services that point at a connection forget it when the connection is destroyed first, so their
// getters return null.
TEST_F(ServicesTest, ADestroyedConnectionIsForgotten) {
  TRemoteIniFile ini;
  TFileTransfer transfer;
  {
    // The connection lives only inside this block; both services still point at it when it is
    // destroyed.
    TUserConnection doomed;
    ini.SetUserConn(&doomed);
    transfer.SetUserConnection(&doomed);
  }
  EXPECT_EQ(ini.UserConn(), nullptr);
  EXPECT_EQ(transfer.UserConnection(), nullptr);
  std::u16string value;
  // With no connection left, the read fails instead of reaching the destroyed object.
  EXPECT_FALSE(ini.ReadString(u"ver", u"vernumber", u"0", value));
}

// ---- File transfer ----

class FileTransferTest : public ServicesTest {
 protected:
  // Every test here downloads from node "china" over the fixture's connection and records progress
  // and result events.
  void SetUp() override {
    ServicesTest::SetUp();
    transfer.SetUserConnection(&connection);
    transfer.SetTargetNodeId("china");
    // Records each (max, ok) pair under the lock; the tests read the list only after the download
    // has returned.
    transfer.OnFileTransferProgress = [this](std::int32_t max, std::int32_t ok) {
      std::lock_guard lock(mutex);
      progress.emplace_back(max, ok);
    };
    transfer.OnDownloadSuccess = [this](TFileTransfer*) { ++successes; };
    transfer.OnDownloadFail = [this](TFileTransfer*) { ++failures; };
  }

  TFileTransfer transfer;
  std::mutex mutex;
  std::vector<std::pair<std::int32_t, std::int32_t>> progress;
  int successes = 0, failures = 0;
};

// The blocks are 8192 bytes, as the resume test's first block also shows, so 20000 bytes are 8192
// + 8192 + 3616: three blocks, and the last progress is (3,3).
TEST_F(FileTransferTest, ThreeBlocksArriveWholeWithContiguousProgress) {
  const std::string content = Pattern(20000);
  Write("upgradefiles/new.bin", content);
  const fs::path target = local_ / "new.bin";
  ASSERT_TRUE(transfer.DownloadFile(u"upgradefiles\\new.bin", target.string(), 0));
  EXPECT_EQ(ReadFile(target), content);
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(transfer.LastFileSize(), 20000);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(3, 3));
  // Completed counts rise strictly, with no repeat and no step back.
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_GT(progress[i].second, progress[i - 1].second);
  // The default task timeout, in the unit TaskTimeout reports.
  EXPECT_EQ(transfer.TaskTimeout(), 120);
}

// The same download handed to the transfer's own thread: the call returns at once, the caller's
// loop gets the result, and a second download asked for meanwhile is refused as busy.
TEST_F(FileTransferTest, AnAsyncDownloadHandsItsResultToTheCallersLoop) {
  // 5 × 8192 + 17 = 40977 bytes: five full blocks and one of 17 bytes.
  const std::string content = Pattern(5 * 8192 + 17);
  Write("async.bin", content);
  const fs::path target = local_ / "async.bin";
  std::vector<bool> results;
  // Both calls come before the loop turns. The second finds the first under way and is refused as
  // busy, but that answer also comes only through the loop.
  transfer.DownloadFileAsync(u"async.bin", target.string(), 0,
                             [&](bool ok) { results.push_back(ok); });
  transfer.DownloadFileAsync(u"async.bin", (local_ / "second.bin").string(), 0,
                             [&](bool ok) { results.push_back(ok); });
  // Neither callback has run yet: results are never delivered inside the call.
  EXPECT_TRUE(results.empty()) << "results come through the loop only";
  // Turns this thread's loop until both callbacks have run, at most 30 s.
  ASSERT_TRUE(MessageLoop::Current()->WaitFor(30s, [&] { return results.size() == 2; }));
  // The busy refusal is delivered before the first download's result.
  EXPECT_EQ(results, (std::vector<bool>{false, true})) << "busy first, then the download";
  EXPECT_EQ(ReadFile(target), content);
  // The refused download never created its target.
  EXPECT_FALSE(fs::exists(local_ / "second.bin"));
  EXPECT_EQ(successes, 1);
}

// 5 MiB + 123 bytes in 64 KiB blocks is 80 full blocks plus one of 123 bytes, so 81 blocks; the
// file is fetched twice, plain and compressed.
TEST_F(FileTransferTest, SeveralMebibytesWithSixteenWorkersPlainAndCompressed) {
  const std::string content = Pattern(5 * 1024 * 1024 + 123);
  Write("big.bin", content);
  transfer.SetThreadCount(16);
  transfer.SetBlockSize(64 * 1024);
  // The same transfer is reused; progress keeps growing over both runs, so its last entry is from
  // the compressed run.
  for (const bool compressed : {false, true}) {
    transfer.SetCompressBlock(compressed);
    const fs::path target = local_ / (compressed ? "big.z" : "big.bin");
    ASSERT_TRUE(transfer.DownloadFile(u"big.bin", target.string(), 0)) << compressed;
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two multi-megabyte
    // strings.
    EXPECT_TRUE(ReadFile(target) == content) << compressed;
  }
  EXPECT_EQ(progress.back(), std::make_pair(81, 81));
}

TEST_F(FileTransferTest, ManySmallBlocksKeepOneConnectionPerWorker) {
  // The pool hands a released connection out again only after two seconds; a socket per block would
  // leave one open connection per block behind (and run out of descriptors on long downloads).
  const std::string content = Pattern(3000 * 512);
  Write("small-blocks.bin", content);
  transfer.SetBlockSize(512);
  transfer.SetThreadCount(4);
  // The pool's entry count before the download is the baseline for the growth check.
  const std::size_t before = TSocketPool::Instance().Entries().size();
  const bool done = transfer.DownloadFile(u"small-blocks.bin", (local_ / "small.bin").string(), 0);
  std::string code, text;
  transfer.TakeLastError(code, text);
  ASSERT_TRUE(done) << code << " " << text;
  EXPECT_TRUE(ReadFile(local_ / "small.bin") == content);
  // At most two new entries per worker are allowed; one per block would add thousands.
  EXPECT_LE(TSocketPool::Instance().Entries().size(), before + 8);
}

// A block that the node refuses ends the whole download with a fail event and the node's text
// wrapped in the transfer's message.
TEST_F(FileTransferTest, AFailingBlockAbortsWithTheNodesText) {
  Write("shrinking.bin", Pattern(40000));
  // With one worker the blocks come in order, so the shrink lands right after block 0.
  transfer.SetThreadCount(1);
  // The file shrinks on the node once the first block is in: the next block lies beyond its end.
  transfer.OnFileTransferProgress = [this](std::int32_t, std::int32_t) {
    // At 100 bytes, block 1, starting at byte 8192, lies wholly past the end.
    fs::resize_file(fs::path(node.DataDir) / "files" / "shrinking.bin", 100);
  };
  const fs::path target = local_ / "shrinking.bin";
  EXPECT_FALSE(transfer.DownloadFile(u"shrinking.bin", target.string(), 0));
  EXPECT_EQ(failures, 1);
  std::string code, text;
  transfer.TakeLastError(code, text);
  EXPECT_EQ(code, "0250207");
  EXPECT_EQ(text, "Remote Error is [Invalid block range of file [shrinking.bin].]");
  // The local file keeps its full length; what was not fetched stays zero.
  EXPECT_EQ(fs::file_size(target), 40000u);
  // Taking the error again returns nothing: the first take cleared it.
  transfer.TakeLastError(code, text);
  EXPECT_EQ(code, "");
  EXPECT_EQ(text, "");
}

// 20000 bytes cut to 19000: block 1 (8192–16383) is still whole, but block 2 (16384–19999, 3616
// bytes) comes back with only 2616. Both plain and compressed blocks must fail on it.
TEST_F(FileTransferTest, AShortBlockFailsInsteadOfLeavingZeros) {
  // The file shrinks once the first block is in: the node answers the last block short.
  transfer.SetThreadCount(1);
  transfer.OnFileTransferProgress = [this](std::int32_t, std::int32_t) {
    fs::resize_file(fs::path(node.DataDir) / "files" / "short.bin", 19000);
  };
  for (const bool compressed : {false, true}) {
    // Written anew each round, because the previous round's resize shrank it.
    Write("short.bin", Pattern(20000));
    transfer.SetCompressBlock(compressed);
    EXPECT_FALSE(transfer.DownloadFile(u"short.bin", (local_ / "short.bin").string(), 0));
    std::string code, text;
    transfer.TakeLastError(code, text);
    EXPECT_EQ(code, "0250207") << compressed;
    EXPECT_EQ(text, "File block size differs from the requested size.") << compressed;
    // LastFileSize reports the size given at the start, 20000, not the shrunk one.
    EXPECT_EQ(transfer.LastFileSize(), 20000) << compressed;
  }
  EXPECT_EQ(successes, 0);
}

// The local file holds a correct block 0 and 'x' in blocks 1 and 2. A resume from block 1 must
// replace the 'x' bytes and leave the whole file equal to the node's.
TEST_F(FileTransferTest, ResumeFetchesOnlyTheMissingBlocks) {
  const std::string content = Pattern(20000);
  Write("resume.bin", content);
  const fs::path target = local_ / "resume.bin";
  // 20000 − 8192 = 11808 bytes of 'x' fill blocks 1 and 2.
  std::string partial = content.substr(0, 8192) + std::string(20000 - 8192, 'x');
  std::ofstream(target, std::ios::binary) << partial;
  ASSERT_TRUE(transfer.DownloadFile(u"resume.bin", target.string(), 1));
  EXPECT_EQ(ReadFile(target), content);

  // All blocks present: nothing to fetch; past the end: refused; the file must exist.
  ASSERT_TRUE(transfer.DownloadFile(u"resume.bin", target.string(), 3));
  EXPECT_FALSE(transfer.DownloadFile(u"resume.bin", target.string(), 4));
  std::string code, text;
  transfer.TakeLastError(code, text);
  EXPECT_EQ(std::make_pair(code, text),
            std::make_pair(std::string("0250204"), std::string("Invalid first block Id.")));
  // A resume needs an existing local file; a missing one is not created.
  EXPECT_FALSE(transfer.DownloadFile(u"resume.bin", (local_ / "absent.bin").string(), 3));
  transfer.TakeLastError(code, text);
  EXPECT_EQ(std::make_pair(code, text),
            std::make_pair(std::string("0250206"), std::string("Open local file failed.")));
}

// A download whose session goes down while every worker is in the middle of it: the node's block
// answers are held back by a proxy on its task port until every worker waits for one.
class SessionDropTest : public FileTransferTest {
 protected:
  // Puts a fault proxy in front of the node's task port and keeps its port number, so a later
  // proxy can listen on the same number.
  void SetUp() override {
    FileTransferTest::SetUp();
    proxy = std::make_unique<TFaultProxy>(node.TaskPort);
    taskPort = proxy->Port();
  }

  // Sockets to the node that workers hold: none once each is between attempts or has ended.
  int WorkerSockets() {
    // Counts pool entries in use toward the proxy's port: the sockets workers hold while waiting
    // for a block.
    const auto entries = TSocketPool::Instance().Entries();
    return static_cast<int>(std::count_if(
        entries.begin(), entries.end(), [this](auto& e) { return e.InUse && e.Port == taskPort; }));
  }

  // A proxy on the port of the one that went with the stopped node: the node's task port is back.
  void ReopenTaskPort() {
    // The new proxy takes the old port number, so the task port the connection was given stays
    // valid. The assert catches a port that could not be bound again.
    proxy = std::make_unique<TFaultProxy>(node.TaskPort, kTransferKey, taskPort);
    ASSERT_EQ(proxy->Port(), taskPort);
  }

  // Downloads `content` with `workers` workers. Once each of them waits for a block's answer, the
  // test's thread drops the session (and stops the node when `stopNode`: then nothing listens on
  // the task port until ReopenTaskPort); `whileDown` runs there once no worker holds a socket any
  // more, and the answers flow again.
  bool DownloadAcrossADrop(const std::string& content, int workers, bool stopNode,
                           const std::function<void()>& whileDown) {
    // 4096-byte blocks, so the 300 × 4096 + n byte files used below are 301 blocks, or 300 when n
    // is 0: far more than the workers, so each is still busy when the drop comes.
    Write("drop.bin", content);
    transfer.SetThreadCount(workers);
    transfer.SetBlockSize(4096);
    // Task traffic goes through the proxy, which can hold the answers.
    connection.SetUserNodeTaskPort(taskPort);
    // Answers to FileBlock tasks are held until the fault is cleared; the size query passes.
    proxy->SetFault({.HoldTaskId = ToWire(TTaskId::FileBlock)});
    // Captured on the test's thread. The watcher posts the drop back to this loop, which turns
    // while DownloadFile runs.
    auto loop = MessageLoop::Current();
    bool waiting = false;
    std::thread watcher([&] {
      waiting = proxy->WaitForHeld(workers, 20s);
      if (!waiting) {
        proxy->SetFault({});
        return;
      }
      // The drop runs on the test's own thread, inside its loop, while DownloadFile is still
      // running.
      loop->Post([&] {
        // Each waiting worker holds a socket through the proxy, so there are at least `workers` of
        // them.
        EXPECT_GE(WorkerSockets(), workers);
        EXPECT_TRUE(connection.Disconnect());
        if (stopNode) {
          node.Stop();
          // Destroying the proxy also closes its listener, so nothing answers on taskPort until
          // ReopenTaskPort.
          proxy.reset();
        }
        // The pool tells nobody when a socket goes: look again every millisecond.
        const auto timer = loop->StartTimer(1ms, [] {});
        EXPECT_TRUE(loop->WaitFor(20s, [&] { return WorkerSockets() == 0; }));
        loop->StopTimer(timer);
        // When the node was kept, the same proxy stays and releases its held answers. After a stop
        // there is no proxy, and the one made by ReopenTaskPort holds nothing.
        if (proxy) proxy->SetFault({});
        whileDown();
      });
    });
    const bool ok = transfer.DownloadFile(u"drop.bin", (local_ / "drop.bin").string(), 0);
    // Joined before `waiting` is read, so the watcher's write is seen.
    watcher.join();
    EXPECT_TRUE(waiting) << "the workers never all waited for an answer at once";
    return ok;
  }

  std::unique_ptr<TFaultProxy> proxy;
  int taskPort = 0;
};

// With 4 workers and the node stopped, the node, its task port and the session come back inside
// whileDown, and the download must still finish whole without a fail event.
TEST_F(SessionDropTest, WorkersWaitingForTheSessionGoOnWhenItIsBack) {
  // The node is gone meanwhile: a worker that tried again before the session is back would fail.
  const std::string content = Pattern(300 * 4096 + 17);
  ASSERT_TRUE(DownloadAcrossADrop(content, 4, true, [this] {
    ASSERT_TRUE(node.Start());
    ReopenTaskPort();
    ASSERT_TRUE(connection.Connect());
  }));
  EXPECT_TRUE(ReadFile(local_ / "drop.bin") == content);
  EXPECT_EQ(failures, 0);
}

TEST_F(SessionDropTest, ASignedInDownloadGoesOnUnderTheSessionThatComesBack) {
  // The node forgets the first session's id with the session: the workers must name the new one.
  ASSERT_TRUE(connection.Login());
  const std::int64_t first = connection.SessionId();
  const std::string content = Pattern(300 * 4096 + 5);
  // The node stays up; whileDown connects and signs in again, and the new session id must differ
  // from the first.
  ASSERT_TRUE(DownloadAcrossADrop(content, 4, false, [&] {
    ASSERT_TRUE(connection.Connect());
    ASSERT_TRUE(connection.Login());
    EXPECT_NE(connection.SessionId(), first);
  }));
  EXPECT_TRUE(ReadFile(local_ / "drop.bin") == content);
  EXPECT_EQ(failures, 0);
}

// With the node up and the session left down, the workers would wait on. Calling BlockFinished
// with -1 and false from the loop ends them with the transfer's error code.
TEST_F(SessionDropTest, AnAbortEndsWorkersWaitingForTheSession) {
  // The node stays up, the session stays down: without the abort the workers would wait on.
  std::chrono::steady_clock::time_point aborted;
  EXPECT_FALSE(DownloadAcrossADrop(Pattern(300 * 4096), 4, false, [&] {
    aborted = std::chrono::steady_clock::now();
    transfer.BlockFinished(-1, false, "Another block failed.");
  }));
  // Well within the few seconds after which a waiting worker would try once more by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, 3s);
  std::string code, text;
  transfer.TakeLastError(code, text);
  EXPECT_EQ(code, "0250207");
  EXPECT_EQ(failures, 1);
}

// A single worker, the node stopped for good and a 100 ms session wait: the download ends with the
// socket allocation error instead of waiting on.
TEST_F(SessionDropTest, ANodeGoneForGoodEndsTheDownloadAfterAWait) {
  transfer.SetSessionWaitLimit(100ms);
  EXPECT_FALSE(DownloadAcrossADrop(Pattern(300 * 4096), 1, true, [] {}));
  std::string code, text;
  transfer.TakeLastError(code, text);
  EXPECT_EQ(code, "0250207");
  EXPECT_EQ(text, "Allocate socket failed.");
}

// A node whose block answers take 35 s, behind a proxy on its task port. The size query is
// answered at once.
class SlowBlocksTest : public FileTransferTest {
 protected:
  // One worker, and a proxy that delays every FileBlock answer by 35 s while the size query passes
  // at once. A 10 ms backoff makes the retries follow quickly.
  void SetUp() override {
    FileTransferTest::SetUp();
    // Tagged as the desktop client tags itself, so the node keeps the channel through slow blocks.
    ASSERT_TRUE(connection.SetConnectionStrProp("PC-SLOW"));
    proxy = std::make_unique<TFaultProxy>(node.TaskPort);
    proxy->SetFault({.SlowTaskId = ToWire(TTaskId::FileBlock), .SlowBy = 35s});
    connection.SetUserNodeTaskPort(proxy->Port());
    Write("slow.bin", Pattern(5000));
    transfer.SetThreadCount(1);
    transfer.SetRetryBackoff(10ms);
  }
  // Puts the connection back on the node's own task port before the proxy goes, then stops the
  // node.
  void TearDown() override {
    connection.SetUserNodeTaskPort(node.TaskPort);
    proxy.reset();
    FileTransferTest::TearDown();
  }
  // Downloads slow.bin; false with the error pair in code and text.
  bool Download() {
    // The start time for Took(), taken just before the download.
    started = std::chrono::steady_clock::now();
    const bool ok = transfer.DownloadFile(u"slow.bin", (local_ / "slow.bin").string(), 0);
    transfer.TakeLastError(code, text);
    return ok;
  }
  std::chrono::steady_clock::duration Took() const {
    return std::chrono::steady_clock::now() - started;
  }

  std::unique_ptr<TFaultProxy> proxy;
  std::chrono::steady_clock::time_point started;
  std::string code, text;
};

// Every attempt runs into the response timeout: the proxy sees exactly the first request and two
// retries, then the download fails once.
TEST_F(SlowBlocksTest, ABlockIsAskedForThreeTimesAtMost) {
  EXPECT_FALSE(Download());
  EXPECT_EQ(code, "0250207");
  EXPECT_EQ(text, "Receive task response timeout.");
  EXPECT_EQ(proxy->CountTasks(ToWire(TTaskId::FileBlock)), 3)
      << "the first attempt and two retries";
  EXPECT_EQ(failures, 1);
}

// A 1 s deadline ends the download long before an attempt's own timeout would.
TEST_F(SlowBlocksTest, TheDeadlineEndsTheDownload) {
  transfer.SetDeadline(1s);
  EXPECT_FALSE(Download());
  EXPECT_EQ(code, "0250207");
  EXPECT_EQ(text, "Download deadline passed.");
  EXPECT_LT(Took(), 8s) << "before the first attempt gave up by itself";
}

// The aborter waits until the proxy has seen the first block request, then ends every running
// transfer through the static AbortAll.
TEST_F(SlowBlocksTest, AnAbortFromAnotherThreadEndsTheDownload) {
  std::thread aborter([this] {
    EXPECT_TRUE(proxy->WaitForTasks(ToWire(TTaskId::FileBlock), 1, 20s));
    TFileTransfer::AbortAll();
  });
  EXPECT_FALSE(Download());
  aborter.join();
  EXPECT_EQ(code, "0250207");
  EXPECT_EQ(text, "Download aborted.");
  EXPECT_LT(Took(), 8s) << "before the first attempt gave up by itself";
  // After the abort no retry is made, so only the first block request reached the proxy.
  EXPECT_EQ(proxy->CountTasks(ToWire(TTaskId::FileBlock)), 1);
}

// An empty remote file gives an empty local file and no progress, while refused names and a blank
// node id fail before anything is written.
TEST_F(FileTransferTest, AnEmptyFileAndTheRefusals) {
  Write("empty.bin", "");
  const fs::path target = local_ / "empty.bin";
  // Old content that the empty download must truncate to zero bytes.
  std::ofstream(target) << "old content";
  ASSERT_TRUE(transfer.DownloadFile(u"empty.bin", target.string(), 0));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(transfer.LastFileSize(), 0);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(successes, 1);

  std::string code, text;
  // A name climbing out with "..\\" is refused before any size query, so LastFileSize is -1 and no
  // local file appears.
  EXPECT_FALSE(transfer.DownloadFile(u"..\\secret.txt", (local_ / "x").string(), 0));
  transfer.TakeLastError(code, text);
  EXPECT_EQ(code, "0250203");
  EXPECT_EQ(text, "File name [..\\secret.txt] refused.");
  EXPECT_EQ(transfer.LastFileSize(), -1);
  EXPECT_FALSE(fs::exists(local_ / "x"));

  transfer.SetTargetNodeId(" ");
  EXPECT_FALSE(transfer.DownloadFile(u"empty.bin", target.string(), 0));
  transfer.TakeLastError(code, text);
  EXPECT_EQ(code, "0250202");
  EXPECT_EQ(text, "System not ready to transfer.");
  // Two fail events, for the refused name and the blank node id; the empty download counted as a
  // success.
  EXPECT_EQ(failures, 2);
}

// ---- Upgrade engine ----

class UpgradeTest : public ServicesTest {
 protected:
  // Every event is recorded as one line of text in order, so a test can compare the whole sequence
  // at once.
  void SetUp() override {
    ServicesTest::SetUp();
    upgrade.SetUserConn(&connection);
    upgrade.SetConfigFile(u"upgradefiles\\config.mcf");
    upgrade.OnCheckModule = [this](TKvUpgrade*, const std::string& type, const std::string& name,
                                   const std::string& version) {
      events.push_back("module " + type + " " + name + " " + version);
    };
    upgrade.OnUpgradeProgress = [this](TKvUpgrade*, std::int32_t all, std::int32_t current) {
      events.push_back("progress " + std::to_string(all) + " " + std::to_string(current));
    };
    upgrade.OnUpgradeComplete = [this](TKvUpgrade*) { events.push_back("complete"); };
    upgrade.OnUpgradeFail = [this](TKvUpgrade*, const std::string& reason) {
      events.push_back("fail " + reason);
    };
  }
  // The staged module list is expected beside the running test program, found through
  // /proc/self/exe; every check must remove it when done.
  fs::path TemporaryList() const {
    return fs::read_symlink("/proc/self/exe").parent_path() / TKvUpgrade::kModuleListName;
  }

  TKvUpgrade upgrade;
  std::vector<std::string> events;
};

TEST_F(UpgradeTest, ThreeModulesRaiseTheirEventsInOrder) {
  // A loose module list: unquoted and single-quoted keys, a numeric version, an extra field and a
  // trailing comma; all three modules must still load.
  Write(
      "upgradefiles/config.mcf",
      "{ModuleList: [{'FileName': 'upgradefiles\\\\ferrolin', FileType: 'exe', FileVersion: 2.33},"
      "{FileName: 'a.dll', FileType: 'dll', FileVersion: '1.0'},"
      "{FileName: 'b.dat', FileType: 'dat', FileVersion: '7', Extra: 1},]}");
  upgrade.CheckUpgrade();
  // Each module raises its check event, then progress as (all, current); complete comes last. The
  // numeric 2.33 is reported as "2.33".
  EXPECT_EQ(events,
            (std::vector<std::string>{"module exe upgradefiles\\ferrolin 2.33", "progress 3 1",
                                      "module dll a.dll 1.0", "progress 3 2", "module dat b.dat 7",
                                      "progress 3 3", "complete"}));
  EXPECT_EQ(upgrade.Modules().size(), 3u);
  EXPECT_FALSE(fs::exists(TemporaryList()));
}

TEST_F(UpgradeTest, AnAsyncCheckRaisesTheSameEventsOnTheCallersLoop) {
  Write("upgradefiles/config.mcf",
        "{ModuleList: [{FileName: 'a.dll', FileType: 'dll', FileVersion: '1.0'}]}");
  bool checkingInHandler = false;
  // Keeps the recorder and wraps it, so the handler can also note whether Checking() holds while
  // the events run.
  const auto record = upgrade.OnCheckModule;
  upgrade.OnCheckModule = [&](TKvUpgrade* sender, const std::string& type, const std::string& name,
                              const std::string& version) {
    checkingInHandler = upgrade.Checking();
    record(sender, type, name, version);
  };
  bool done = false;
  upgrade.CheckUpgradeAsync([&] { done = true; });
  // The async check is under way at once, but its events only run once the loop turns.
  EXPECT_TRUE(upgrade.Checking());
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(MessageLoop::Current()->WaitFor(30s, [&] { return done; }));
  EXPECT_FALSE(upgrade.Checking());
  EXPECT_TRUE(checkingInHandler) << "the check is under way until its handlers have run";
  EXPECT_EQ(events, (std::vector<std::string>{"module dll a.dll 1.0", "progress 1 1", "complete"}));
  EXPECT_FALSE(fs::exists(TemporaryList()));

  done = false;
  upgrade.SetConfigFile(u"upgradefiles\\absent.mcf");
  // A second async check on the same object, with the list absent, reports its failure through the
  // loop as well.
  upgrade.CheckUpgradeAsync([&] { done = true; });
  ASSERT_TRUE(MessageLoop::Current()->WaitFor(30s, [&] { return done; }));
  EXPECT_EQ(events.back(), "fail Download module config file failed!");
}

TEST_F(UpgradeTest, FailuresGiveTheirReasons) {
  // A module without FileVersion makes the whole list fail to load.
  Write("upgradefiles/config.mcf",
        "{ModuleList: [{FileName: 'a', FileType: 'exe'}]}");  // no FileVersion
  // Five checks, each failing for its own reason and each adding exactly one fail event, with no
  // module events before it.
  upgrade.CheckUpgrade();
  upgrade.SetConfigFile(u"upgradefiles\\absent.mcf");
  upgrade.CheckUpgrade();
  upgrade.SetConfigFile(u"  ");
  upgrade.CheckUpgrade();
  upgrade.SetConfigFile(u"upgradefiles\\config.mcf");
  upgrade.SetTargetNodeId("");
  upgrade.CheckUpgrade();
  upgrade.SetTargetNodeId("china");
  upgrade.SetUserConn(nullptr);
  upgrade.CheckUpgrade();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "fail Load config file failed!", "fail Download module config file failed!",
                        "fail Config filename not assigned!", "fail Target node Id not assigned!",
                        "fail UserConnection not ready!"}));
  // A failed check leaves no modules behind.
  EXPECT_TRUE(upgrade.Modules().empty());
  EXPECT_FALSE(fs::exists(TemporaryList()));
}

TEST_F(UpgradeTest, TheListsDigestIsKeptAndItsRecordFoundDuringTheEvent) {
  Write("upgradefiles/config.mcf",
        "{ModuleList: [{FileName: 'a', FileType: 'exe', FileVersion: 2.33, sha256: 'AB12'},"
        "{FileName: 'b', FileType: 'dll', FileVersion: '1.0'}]}");
  std::vector<std::string> digests;
  upgrade.OnCheckModule = [&](TKvUpgrade* sender, const std::string&, const std::string& name,
                              const std::string&) {
    // Modules() is already filled while the check event for a module runs, so the handler finds
    // that module's record.
    for (const TModuleRecord& module : sender->Modules()) {
      if (module.FileName == name) digests.push_back(name + "=" + module.Sha256);
    }
  };
  upgrade.CheckUpgrade();
  // A module listed without sha256 has an empty digest.
  EXPECT_EQ(digests, (std::vector<std::string>{"a=AB12", "b="}));
  EXPECT_EQ(events.back(), "complete");
}

TEST_F(UpgradeTest, WithAReleaseKeyOnlyAListItSignedIsReported) {
  TReleaseKeyPair key, other;
  std::string error, signature, foreign;
  ASSERT_TRUE(MakeReleaseKeyPair(key, error) && MakeReleaseKeyPair(other, error)) << error;
  // The exact bytes signed. The fourth case appends a single space, so any change to the list must
  // break verification.
  const std::string list =
      "{\"ModuleList\":[{\"FileName\":\"a\",\"FileType\":\"exe\","
      "\"FileVersion\":\"2.33\"}]}";
  ASSERT_TRUE(SignRelease(key.PrivatePem, list, signature, error)) << error;
  ASSERT_TRUE(SignRelease(other.PrivatePem, list, foreign, error)) << error;
  upgrade.SetReleaseKey(key.PublicKeyBase64);
  // Each case gives the list, its signature (empty for none) and the last event expected.
  const struct {
    std::string list, signature;  // no signature file when empty
    std::string outcome;
  } cases[] = {
      {list, signature, "complete"},
      {list, "", "fail The module list is not signed!"},
      {list, foreign, "fail The module list's signature does not verify!"},
      {list + " ", signature, "fail The module list's signature does not verify!"},
  };
  for (const auto& c : cases) {
    Write("upgradefiles/config.mcf", c.list);
    // Removed each round, so an earlier round's signature never lingers. A missing file is not an
    // error for fs::remove.
    fs::remove(fs::path(node.DataDir) / "files" / "upgradefiles" / "config.mcf.sig");
    // A CRLF after the signature must not stop it from verifying.
    if (!c.signature.empty()) Write("upgradefiles/config.mcf.sig", c.signature + "\r\n");
    events.clear();
    upgrade.CheckUpgrade();
    EXPECT_EQ(events.back(), c.outcome);
    // A good list gives its module, progress and complete events; a refused one gives only its
    // fail event, with no module event before verification.
    EXPECT_EQ(events.size(), c.outcome == "complete" ? 3u : 1u) << c.outcome;
    EXPECT_FALSE(fs::exists(TemporaryList()));
    // The staged signature beside the staged list must be gone too.
    EXPECT_FALSE(fs::exists(TemporaryList().string() + ".sig"));
  }
}

// Waits, on the folder's events and at most `timeout`, until `done` holds.
template <typename Done>
bool WaitInFolder(const fs::path& folder, std::chrono::milliseconds timeout, Done done) {
  // Non-blocking inotify on the folder, so each create, change, delete or rename wakes the poll
  // and `done` is checked again, without a fixed sleep.
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(fd, folder.c_str(),
                    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM);
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Checked once before any wait, so a condition that already holds returns at once.
  bool reached = done();
  while (!reached && std::chrono::steady_clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // At least 1 ms, so a remaining time truncated to 0 still waits briefly. The poll result is
    // ignored: any wake-up only leads to a recheck.
    poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(1, left.count())));
    char events[4096];
    // Drains every pending event, so the next poll blocks until something new happens; the events
    // themselves are not read.
    while (read(fd, events, sizeof events) > 0) {
    }
    reached = done();
  }
  close(fd);
  return reached;
}

// A running fixture program handing itself over to another build of it: the switch, the sign-in,
// the rollback of a release that fails at start, and files that change after their check.
class ReplaceSelfTest : public ::testing::Test {
 protected:
  // A private temporary folder holding fixture builds v1–v3, "app" as a copy of v1, and a stale
  // batch file in tmp for the hand-over to clear away.
  void SetUp() override {
    char pattern[] = "/tmp/ferrolin-replace-XXXXXX";
    // mkdtemp fills in the X's of the pattern in place and returns the created folder's name.
    dir_ = mkdtemp(pattern);
    for (const char* version : {"1", "2", "3"}) {
      fs::copy_file(fixtures_ / ("upgrade_fixture_v" + std::string(version)),
                    dir_ / ("v" + std::string(version)));
    }
    fs::copy_file(dir_ / "v1", dir_ / "app");
    fs::create_directories(dir_ / "tmp");
    // Stands in the hand-over's temporary folder; the switch test expects it gone afterwards.
    std::ofstream(dir_ / "tmp" / TKvUpgrade::kBatchName) << "left by an older version";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs v1 as "app" with `replace NEW [SHA]`; its exit code.
  int Replace(const std::string& fresh, const std::string& sha256) {
    // env sets TMPDIR to the test's tmp folder, so the program's temporary files land where the
    // test can check them.
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + (dir_ / "tmp").string(),
                                  (dir_ / "app").string(), "replace", fresh};
    // With no digest the fixture is called without the SHA argument.
    if (!sha256.empty()) argv.push_back(sha256);
    std::string out;
    return RunProgram(argv, &out);
  }
  std::string Log() const { return ReadFile(dir_ / "fixture.log"); }
  // Once the hand-over has ended, no staged or previous program stays beside the program.
  bool OnlyTheProgram() const {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      // Names beginning ".app" or "app." count as a staged or previous copy of the program.
      if (name.starts_with(".app") || name.starts_with("app.")) return false;
    }
    return true;
  }

  const fs::path fixtures_ = fs::path(FERROLIN_BINARY_DIR) / "tests" / "integration";
  fs::path dir_;
};

TEST_F(ReplaceSelfTest, TheNewProgramIsSwitchedInAndThePreviousGoesOnceItSignsIn) {
  // v2 is handed over together with its own digest, so the check passes; v1 must exit with 0.
  ASSERT_EQ(Replace((dir_ / "v2").string(), *FileSha256Hex((dir_ / "v2").string())), 0);
  // The new program signs in and the copies are removed after v1 has exited, so the test waits on
  // the folder until both have happened.
  ASSERT_TRUE(WaitInFolder(dir_, 30s, [&] {
    return Log().ends_with("signed in\n") && OnlyTheProgram();
  })) << Log();
  // v1 starts and restarts, v2 starts and signs in; nothing else is logged.
  EXPECT_EQ(Log(), "started v1\nbefore restart\nstarted v2\nsigned in\n");
  EXPECT_EQ(ReadFile(dir_ / "app"), ReadFile(dir_ / "v2"));
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / TKvUpgrade::kBatchName));
}

TEST_F(ReplaceSelfTest, AReleaseThatEndsWithAFailureIsRolledBack) {
  // v3 fails at start; v1 takes over again and logs the rollback with the new version's number and
  // its exit status.
  ASSERT_EQ(Replace((dir_ / "v3").string(), ""), 0);
  ASSERT_TRUE(WaitInFolder(dir_, 30s, [&] {
    return Log().find("rolled back") != std::string::npos && OnlyTheProgram();
  })) << Log();
  EXPECT_EQ(Log(),
            "started v1\nbefore restart\nstarted v3\nstarted v1\nrolled back 9.9: "
            "新程序在登录前退出，状态码1。\n");
  EXPECT_EQ(ReadFile(dir_ / "app"), ReadFile(dir_ / "v1"));
}

// Both cases give v2's digest. v3 has a different one, and the file "gone" does not exist, so the
// hand-over fails before anything is switched.
TEST_F(ReplaceSelfTest, AFileSwappedOrRemovedAfterItsCheckNeverBecomesTheProgram) {
  const std::string checked = *FileSha256Hex((dir_ / "v2").string());
  const struct {
    std::string file, reason;
  } cases[] = {
      {"v3", "The new program file changed after its check!"},  // swapped: v2 was checked
      {"gone", "The new program file not found!"},
  };
  for (const auto& c : cases) {
    // Each case starts with no log, so the expected text is only this run's.
    fs::remove(dir_ / "fixture.log");
    // Exit code 1 and "app" still equal to v1, with no copies left beside it.
    EXPECT_EQ(Replace((dir_ / c.file).string(), checked), 1) << c.file;
    EXPECT_EQ(Log(), "started v1\nreplace failed: " + c.reason + "\n");
    EXPECT_EQ(ReadFile(dir_ / "app"), ReadFile(dir_ / "v1"));
    EXPECT_TRUE(OnlyTheProgram());
  }
}

// ---- Publishing a version ----

class PublishTest : public UpgradeTest {
 protected:
  // Runs the node binary's publish command with `args`; it returns the exit code and fills `out`.
  int Publish(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{std::string(FERROLIN_BINARY_DIR) + "/node/ferrolin-node",
                                  "publish"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, out);
  }
  // Reads the version the way a client does, through the remote INI file.
  std::string ReadVersion() {
    TRemoteIniFile ini;
    ini.SetUserConn(&connection);
    ini.SetTargetNodeId("china");
    ini.SetIniFilename(u"upgradefiles\\qntupgrade.ini");
    std::u16string value;
    EXPECT_TRUE(ini.ReadString(u"ver", u"vernumber", u"0", value));
    return WideToUtf8(value);
  }
  fs::path Published() const { return fs::path(node.DataDir) / "files" / "upgradefiles"; }
};

TEST_F(PublishTest, ClientsReadTheVersionListAndVerifiedFileAndAgainAfterARepublish) {
  const fs::path source = local_ / "ferrolin";
  // The second version has fewer bytes and a larger number: 10.05 compares lower than 2.34 as text
  // but higher as a number, and a leftover tail of the larger file would show.
  for (const auto& [version, size] : {std::pair{"2.34", 30000}, std::pair{"10.05", 9000}}) {
    // The version is appended because Pattern(9000) is a prefix of Pattern(30000); this way the
    // two files differ.
    const std::string content = Pattern(size) + version;
    std::ofstream(source, std::ios::binary) << content;
    std::string out;
    ASSERT_EQ(Publish({"--data", node.DataDir, "--version", version, source.string()}, &out), 0)
        << out;

    EXPECT_EQ(ReadVersion(), version);
    events.clear();
    upgrade.CheckUpgrade();
    EXPECT_EQ(events,
              (std::vector<std::string>{"module exe upgradefiles\\ferrolin " + std::string(version),
                                        "progress 1 1", "complete"}));
    ASSERT_EQ(upgrade.Modules().size(), 1u);
    const TModuleRecord module = upgrade.Modules()[0];
    // The published list carries the digest of exactly the published file.
    EXPECT_EQ(module.Sha256, FileSha256Hex(source.string()));

    TFileTransfer transfer;
    transfer.SetUserConnection(&connection);
    transfer.SetTargetNodeId("china");
    const fs::path downloaded = local_ / "downloaded";
    // The file is downloaded under the name the list gives and must verify against the list's
    // digest.
    ASSERT_TRUE(transfer.DownloadFile(Utf8ToWide(module.FileName), downloaded.string(), 0));
    EXPECT_TRUE(ReadFile(downloaded) == content);
    std::string error;
    EXPECT_TRUE(VerifyModuleFile(downloaded.string(), module.Sha256, error)) << error;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Published()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Exactly the published files remain after two publishes; no staging leftovers.
  EXPECT_EQ(names,
            (std::vector<std::string>{"config.mcf", "ferrolin", "qntupgrade.ini", "rollout.ini"}))
      << "no temporary file stays behind";
}

TEST_F(PublishTest, RefusalsSayWhyAndChangeNothing) {
  const fs::path program = local_ / "ferrolin";
  const fs::path empty = local_ / "empty";
  std::ofstream(program) << "program";
  std::ofstream(empty).flush();
  // A regular file named "files" sits where publish needs a folder, so it cannot create what it
  // needs.
  const fs::path blocked = local_ / "blocked";  // its files/ is no folder
  fs::create_directories(blocked);
  std::ofstream(blocked / "files") << "x";
  const std::string data = node.DataDir;
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"--data", data, program.string()}, 2, "--version is required"},
      {{"--data", data, "--version", "2,33", program.string()},
       2,
       "version '2,33' is not a number with a '.', such as 2.33"},
      {{"--data", data, "--version", "233", program.string()},
       2,
       "version '233' is not a number with a '.', such as 2.33"},
      {{"--data", data, "--version", "2.33"}, 2, "name exactly one FILE to publish"},
      {{"--data", data, "--version", "2.33", program.string(), program.string()},
       2,
       "name exactly one FILE"},
      {{"--data", data, "--verbose", "--version", "2.33", program.string()},
       2,
       "unknown option '--verbose'"},
      {{"--data", data, "--version"}, 2, "option --version needs a value"},
      {{"--data", data, "--version", "2.33", (local_ / "config.mcf").string()},
       2,
       "the file name 'config.mcf' must be"},
      {{"--data", data, "--version", "2.33", (local_ / "absent").string()},
       1,
       "no file to publish at " + (local_ / "absent").string()},
      {{"--data", data, "--version", "2.33", empty.string()}, 1, empty.string() + " is empty"},
      {{"--data", (local_ / "none").string(), "--version", "2.33", program.string()},
       1,
       "no node data folder at " + (local_ / "none").string()},
      {{"--data", blocked.string(), "--version", "2.33", program.string()}, 1, "cannot create"},
  };
  // Usage errors exit with 2 and print the usage text; failures exit with 1 and print none. Every
  // message carries the command's prefix.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Publish(c.args, &out), c.code) << out;
    EXPECT_NE(out.find("ferrolin-node publish: " + c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("usage:") != std::string::npos, c.code == 2) << out;
  }
  // After all the refusals the version is still 2.33, and neither list nor program was published.
  EXPECT_EQ(ReadVersion(), "2.33");
  EXPECT_FALSE(fs::exists(Published() / "config.mcf"));
  EXPECT_FALSE(fs::exists(Published() / "ferrolin"));

  std::string out;
  // --help exits with 0, and its usage text begins with the options line.
  EXPECT_EQ(Publish({"--help"}, &out), 0);
  EXPECT_TRUE(out.starts_with(
      "usage: ferrolin-node publish [--data DIR] [--database URL] [--sign-key KEY]\n"))
      << out;
}

// Clients tagged with their computer codes read the version their rollout cohort gives them.
class RolloutTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    std::ofstream(local_ / "ferrolin") << "program";
  }
  // Runs the node's rollout command on this node's data folder with `args` appended.
  int Rollout(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{std::string(FERROLIN_BINARY_DIR) + "/node/ferrolin-node",
                                  "rollout", "--data", node.DataDir};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, out);
  }
  // The version a client reads depends on the computer code it tags its connection with.
  std::string VersionReadBy(const std::string& computerCode) {
    EXPECT_TRUE(connection.SetConnectionStrProp(computerCode));
    return ReadVersion();
  }
  // Writes update log rows straight into the node's database. The busy timeout waits up to 5 s on
  // a lock held by the node instead of failing at once.
  void LogRows(const std::vector<std::string>& texts) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((node.DataDir + "/ferrolin.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    for (const std::string& text : texts) {
      // The text is pasted into the statement unescaped; none of the texts used here contains a
      // quote.
      const std::string sql =
          "insert into Table_updatelog(computer_code,errtxt) values('pc','" + text + "')";
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
  }
};

// Publishes 2.32, then 2.33 to 0 % of clients, widens it to 100 % and feeds failures into the
// update log until the rollout halts, then resumes and halts it by hand.
TEST_F(RolloutTest, ACohortReadsTheNewVersionUntilFailuresHaltIt) {
  std::string out;
  ASSERT_EQ(
      Publish({"--data", node.DataDir, "--version", "2.32", (local_ / "ferrolin").string()}, &out),
      0)
      << out;
  // A success logged before 2.33 was published must not count toward 2.33's attempts.
  LogRows({"升级成功！"});  // of the earlier version: not counted
  ASSERT_EQ(Publish({"--data", node.DataDir, "--rollout", "0", "--version", "2.33",
                     (local_ / "ferrolin").string()},
                    &out),
            0)
      << out;
  EXPECT_EQ(VersionReadBy("PC-OUTSIDE"), "2.32") << "outside a 0 % rollout";
  ASSERT_EQ(Rollout({"--percent", "100"}, &out), 0) << out;
  EXPECT_EQ(out,
            "version 2.33 (previous 2.32): 100 % of clients, running\n"
            "upgraded 0, failures 0 of 0 attempts; halts at 3 failures and 5 % of attempts\n");
  EXPECT_EQ(VersionReadBy("PC-INSIDE"), "2.33") << "inside a 100 % rollout";

  // One success and two failures: 2 failures in 3 attempts passes the 5 % share but not the count
  // of 3, so the rollout keeps running.
  LogRows({"升级成功！", "下载文件失败，原因：x", "升级失败！新版本2.33未能正常启动"});
  EXPECT_EQ(VersionReadBy("PC-INSIDE"), "2.33") << "two failures are below the limit";
  // The third failure makes 3 in 4 attempts, 75 %, which meets both limits; the rollout halts and
  // clients get 2.32 again.
  LogRows({"升级处理失败！失败原因：x"});
  EXPECT_EQ(VersionReadBy("PC-INSIDE"), "2.32") << "the third failure halts the rollout";
  ASSERT_EQ(Rollout({}, &out), 0) << out;
  EXPECT_EQ(out,
            "version 2.33 (previous 2.32): 100 % of clients, halted: 3 failures in 4 attempts "
            "(limits 3 and 5 %)\n"
            "upgraded 1, failures 3 of 4 attempts; halts at 3 failures and 5 % of attempts\n");
  // The halt is also written into the node's own log.
  const std::string log = ReadFile(node.LogFile);
  EXPECT_NE(log.find("rollout of version 2.33 halted: 3 failures in 4 attempts"), std::string::npos)
      << log;

  ASSERT_EQ(Rollout({"--resume"}, &out), 0) << out;
  // After a resume the earlier failures no longer count, so 2.33 is handed out again.
  EXPECT_EQ(VersionReadBy("PC-INSIDE"), "2.33") << "failures count anew after a resume";
  ASSERT_EQ(Rollout({"--halt"}, &out), 0) << out;
  EXPECT_EQ(VersionReadBy("PC-INSIDE"), "2.32");
  // A percentage above 100 and --halt together with --resume are both usage errors with code 2.
  EXPECT_EQ(Rollout({"--percent", "101"}, &out), 2);
  EXPECT_EQ(Rollout({"--halt", "--resume"}, &out), 2);
}

// ---- ferrolin-kv ----

class KvServiceCommandsTest : public ServicesTest {
 protected:
  // Puts the node's three ports right after the subcommand and the tool's path in front: {"sql",
  // "--operator", ...} becomes {tool, "sql", "--addressing-port", N, "--message-port", N,
  // "--task-port", N, "--operator", ...}.
  int Kv(std::vector<std::string> args, std::string* out) {
    const std::vector<std::string> common{"--addressing-port", std::to_string(node.AddressingPort),
                                          "--message-port",    std::to_string(node.MessagePort),
                                          "--task-port",       std::to_string(node.TaskPort)};
    args.insert(args.begin() + 1, common.begin(), common.end());
    args.insert(args.begin(), std::string(FERROLIN_BINARY_DIR) + "/tools/ferrolin-kv");
    return RunProgram(args, out);
  }
};

TEST_F(KvServiceCommandsTest, SqlIniAndDownloadFromTheCommandLine) {
  // Statements beyond the client's need the operator's credentials.
  std::string out;
  // The value holds a double quote, so the JSON output must escape it. The row count is printed as
  // "1".
  EXPECT_EQ(Kv({"sql", "--operator", node.DataDir + "/ferrolin-node.operator", "--database",
                "ferrolin", "--exec",
                "insert into Table_loginlog(login_timer,computer_code) values(getdate(),'K\"1')"},
               &out),
            0);
  EXPECT_EQ(out, "1\n");
  EXPECT_EQ(
      Kv({"sql", "--operator", node.DataDir + "/ferrolin-node.operator", "--database", "ferrolin",
          "--query", "select id, computer_code, null as nothing_here from Table_loginlog"},
         &out),
      0);
  // One JSON object per row, with the quote escaped and SQL NULL written as null.
  EXPECT_EQ(out, "{\"id\":1,\"computer_code\":\"K\\\"1\",\"nothing_here\":null}\n");
  EXPECT_EQ(Kv({"sql", "--operator", node.DataDir + "/ferrolin-node.operator", "--database",
                "ferrolin", "--query", "select * from Table_none"},
               &out),
            1);
  // Errors go out as the command's prefix, the node's code and its text, with exit code 1.
  EXPECT_EQ(out, "ferrolin-kv sql: 0910702 no such table: Table_none\n");

  EXPECT_EQ(Kv({"ini", "--file", "upgradefiles\\qntupgrade.ini", "--section", "ver", "--key",
                "vernumber"},
               &out),
            0);
  EXPECT_EQ(out, "2.33\n");

  const std::string content = Pattern(100000);
  Write("kv.bin", content);
  const fs::path target = local_ / "kv.bin";
  // 100000 bytes in 4096-byte blocks are 24 full blocks plus 1696 bytes, fetched by 3 threads with
  // compression.
  EXPECT_EQ(Kv({"download", "kv.bin", target.string(), "--threads", "3", "--block-size", "4096",
                "--compress"},
               &out),
            0)
      << out;
  EXPECT_TRUE(ReadFile(target) == content);
  // The same refusal as in the library, reported with the tool's prefix and exit code 1.
  EXPECT_EQ(Kv({"download", "..\\secret", target.string()}, &out), 1);
  EXPECT_EQ(out, "ferrolin-kv download: 0250203 File name [..\\secret] refused.\n");
}

}  // namespace
}  // namespace ferrolin::testing
