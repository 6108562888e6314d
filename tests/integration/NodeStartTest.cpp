// ferrolin-node as a service: why a start fails (message and exit status), the settings file
// option, one log line per event with its level (journal priorities when stderr is the journal),
// and SIGTERM ending it with its database closed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/LoopbackListener.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunProgram;

// Path of the built node program, under the binary folder given to the build as
// FERROLIN_BINARY_DIR.
const std::string kNode = FERROLIN_BINARY_DIR "/node/ferrolin-node";

// The whole file as bytes; empty when the file cannot be opened.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class NodeStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id, so test processes running side by side do not share
    // it. It is cleared first in case an earlier run left it behind.
    root_ = fs::temp_directory_path() / ("node-start-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(NodeStartTest, EachStartFailureHasItsMessageAndExitStatus) {
  // Holds a loopback port open, so the node cannot listen on it.
  const TLoopbackListener taken(1);
  const std::string port = std::to_string(taken.Port());
  const std::string data = (root_ / "data").string();
  WriteFile(root_ / "taken.conf", "addressing_port = " + port + "\n");
  WriteFile(root_ / "bad.conf", "task_port = many\n");
  WriteFile(root_ / "a-file", "x");
  const std::vector<std::string> freePorts = {"--addressing-port", "0", "--task-port", "0",
                                              "--message-port",    "0"};
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"unknown option", {"--data", data, "--colour", "red"}, 2, "unknown option '--colour'"},
      {"bad settings line",
       {"--data", data, "--config", (root_ / "bad.conf").string()},
       2,
       (root_ / "bad.conf").string() + ": "},
      {"settings file missing",
       {"--data", data, "--config", (root_ / "none.conf").string()},
       2,
       "cannot read the settings file " + (root_ / "none.conf").string()},
      {"port taken",
       {"--data", data, "--task-port", "0", "--message-port", "0", "--addressing-port", port},
       3,
       "cannot listen on 127.0.0.1:" + port + " (addressing port)"},
      {"port taken, named in the settings file",
       {"--data", data, "--config", (root_ / "taken.conf").string(), "--task-port", "0",
        "--message-port", "0"},
       3,
       "cannot listen on 127.0.0.1:" + port + " (addressing port)"},
      {"data folder is a file",
       {"--data", (root_ / "a-file").string()},
       4,
       "cannot make the data folder " + (root_ / "a-file").string()},
      // Writable by nobody, root included.
      {"data folder not writable",
       {"--data", "/proc/self"},
       4,
       "the data folder /proc/self is not writable"},
      {"data folder under a file",
       {"--data", (root_ / "a-file/data").string()},
       4,
       "cannot make the data folder " + (root_ / "a-file/data").string()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kNode};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The data-folder cases name no ports of their own, so all three go in as 0, like the ports
    // the port-taken cases leave free.
    if (c.status == 4) argv.insert(argv.end(), freePorts.begin(), freePorts.end());
    std::string out;
    EXPECT_EQ(RunProgram(argv, &out), c.status) << c.what << "\n" << out;
    const std::string line = "ferrolin-node: error: ";
    const std::size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << out;
    // Only the expected message's length is compared after the prefix. For the bad settings line
    // only "path: " is fixed; the rest is the parser's own wording.
    EXPECT_EQ(out.substr(at + line.size(), c.message.size()), c.message) << c.what << "\n" << out;
    // A second search from just past the first match must find nothing: exactly one error line.
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << c.what << ": one error line";
  }
  // A failed attempt to make a data folder at or under the plain file must leave that file in
  // place.
  EXPECT_TRUE(fs::is_regular_file(root_ / "a-file"));
}

TEST_F(NodeStartTest, ToTheJournalEachLineCarriesItsPriority) {
  const fs::path log = root_ / "journal";
  WriteFile(log, "");
  struct stat status {};
  ASSERT_EQ(stat(log.c_str(), &status), 0);
  // JOURNAL_STREAM names a stream as device:inode; these are the log file's.
  const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  // sh gets kNode as $0 and the log path as $1. Because of exec, the node runs with stderr
  // appended to that very file, and status 2 is the unknown-option exit seen above.
  std::string out;
  // The node's stderr appended to that very file, as systemd hands it its journal stream.
  EXPECT_EQ(
      RunProgram({"/bin/sh", "-c", "JOURNAL_STREAM=" + stream + " exec \"$0\" --colour 2>>\"$1\"",
                  kNode, log.string()},
                 &out),
      2);
  const std::string text = ReadFile(log);
  // <3> is the journal's error priority, written in place of the program-name prefix.
  EXPECT_TRUE(text.starts_with("<3>error: unknown option '--colour'\n")) << text;
  // Any other stream (a terminal, a file) gets the program's name instead.
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "JOURNAL_STREAM=1:1 exec \"$0\" --colour", kNode}, &out),
            2);
  // The value 1:1 does not match what stderr is here, so the plain "ferrolin-node: error:" prefix
  // comes back.
  EXPECT_TRUE(out.starts_with("ferrolin-node: error: unknown option '--colour'\n")) << out;
}

TEST_F(NodeStartTest, SigtermEndsTheNodeWithItsDatabaseClosed) {
  testing::TNodeProcess node;
  ASSERT_TRUE(node.Start());
  const fs::path database = node.DataDir + "/ferrolin.sqlite";
  ASSERT_TRUE(fs::exists(database));
  // SQLite keeps the -wal file while a connection holds the database in write-ahead mode.
  ASSERT_TRUE(fs::exists(database.string() + "-wal")) << "the node holds the database open";
  ASSERT_TRUE(node.StopWithin(10s));
  EXPECT_EQ(node.ExitStatus, 0);
  // When the last connection closes normally, SQLite checkpoints the log and deletes the -wal
  // file; a killed node would leave it behind.
  EXPECT_FALSE(fs::exists(database.string() + "-wal")) << "a clean close folds the log in";
  const std::string log = ReadFile(node.LogFile);
  // 15 is SIGTERM, and "stopped" must be the last line of the log.
  EXPECT_NE(log.find("ferrolin-node: info: stopping on signal 15\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("ferrolin-node: info: stopped\n")) << log;
}

TEST_F(NodeStartTest, SigtermEndsANodeThatWaitsOnItsDatabaseAtStart) {
  // A database server that takes the connection and never says a word.
  const TLoopbackListener silent(4);
  testing::TNodeProcess node;
  node.ExtraArgs = {"--database",
                    "postgresql://ferrolin@127.0.0.1:" + std::to_string(silent.Port()) + "/db"};
  // Launch does not wait for the node to serve, and it cannot serve while its database never
  // answers.
  ASSERT_TRUE(node.Launch());
  // POLLIN on the listening socket means a connection is waiting, so the node has reached its
  // database.
  pollfd waiting{silent.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 10000), 1) << "the node never reached its database";
  // The short limit shows that SIGTERM cuts the wait on the database short. Otherwise StopWithin
  // kills the node and returns false.
  ASSERT_TRUE(node.StopWithin(2s));
  EXPECT_EQ(node.ExitStatus, 0);
  const std::string log = ReadFile(node.LogFile);
  EXPECT_NE(log.find("stopping on signal 15 during the start"), std::string::npos) << log;
}

}  // namespace
}  // namespace ferrolin
