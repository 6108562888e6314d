// `ferrolin-kv listen` against a ferrolin-node that pushes, goes away and comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/integration/NodeProcess.h"

// Runs the ferrolin-kv listen tool as a child process against a node started by TNodeProcess, and
// checks the JSON lines it prints as the node pushes a notice, stops and starts again. TKvProcess
// starts the tool with its stdout sent into a pipe. LineWith reads that pipe bit by bit, keeping
// unread bytes in buffer_ and every line it has consumed in seen_ for failure messages. The test
// must ask for events in the order they are printed, because the lines LineWith skips are gone.
// Terminate or the destructor reaps the child.
extern char** environ;

namespace ferrolin::testing {
namespace {

using namespace std::chrono_literals;

// ferrolin-kv as a child whose stdout is read line by line.
class TKvProcess {
 public:
  explicit TKvProcess(const std::vector<std::string>& args) {
    int fds[2];
    // If pipe2 fails, no child is started and both pid_ and out_ stay -1.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{std::string(FERROLIN_BINARY_DIR) + "/tools/ferrolin-kv"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only fd 1 of the child gets the write end; O_CLOEXEC keeps the original pipe fds out of the
    // child, while dup2 clears that flag on the copy.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Without closing the parent's write end, read would never return 0 after the child exits, so
    // LineWith would wait out its whole limit.
    close(fds[1]);
    out_ = fds[0];
  }
  ~TKvProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line that contains `text`, skipping others; empty on time-out or end of output.
  std::string LineWith(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Lines already buffered are checked before blocking, so several lines from one read are all
      // seen; a partial last line waits for more bytes.
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen_ += line + "\n";
        if (line.find(text) != std::string::npos) return line;
      }
      // The time left is worked out again on each pass, so the limit covers the whole search: with
      // 20s and 5s already spent, poll waits at most 15000ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Ends it with SIGTERM; the exit code.
  int Terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Resetting pid_ keeps the destructor from killing and waiting a second time.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_, seen_;
};

TEST(KvListenTest, PrintsOneJsonLinePerEventAndReconnectsOnItsOwn) {
  TNodeProcess node;
  ASSERT_TRUE(node.Start());
  TKvProcess kv({"listen", "--server", "127.0.0.1", "--addressing-port",
                 std::to_string(node.AddressingPort), "--message-port",
                 std::to_string(node.MessagePort), "--task-port", std::to_string(node.TaskPort),
                 "--str-prop", "PC-9", "--role-id", "2.32", "--retry-interval", "200"});
  EXPECT_NE(kv.LineWith("{\"event\":\"connected\",\"connection_id\":"), "") << kv.Seen();
  EXPECT_NE(kv.LineWith("{\"event\":\"signed_in\",\"session_id\":"), "") << kv.Seen();
  // The properties are set before the first notice can be addressed to it; push until one lands.
  std::string line;
  // Up to 20 pushes with 500ms each gives roughly 10s before the test gives up.
  for (int attempt = 0; attempt < 20 && line.empty(); ++attempt) {
    node.Push({"--to", "PC-9", "--title", "标题 \"quoted\"", "--title-url", "http://t", "--nr", "n",
               "--nr-url", "http://n"});
    line = kv.LineWith("\"notice\"", 500ms);
  }
  EXPECT_EQ(line,
            "{\"event\":\"notice\",\"ResponseId\":25,\"sender\":\"operator@china\",\"goods\":{"
            "\"title\":\"标题 \\\"quoted\\\"\",\"title_url\":\"http://t\",\"nr\":\"n\","
            "\"nr_url\":\"http://n\"}}")
      << kv.Seen();

  node.Stop();
  // After Stop, the tool must report the drop and at least one failed retry before the node comes
  // back.
  EXPECT_EQ(kv.LineWith("\"event\":\"disconnected\""), "{\"event\":\"disconnected\"}") << kv.Seen();
  EXPECT_NE(kv.LineWith("\"event\":\"reconnect_failed\""), "") << kv.Seen();
  ASSERT_TRUE(node.Start());
  EXPECT_NE(kv.LineWith("\"event\":\"reconnected\""), "") << kv.Seen();
  EXPECT_NE(kv.LineWith("\"event\":\"signed_in\""), "") << kv.Seen();
  ASSERT_EQ(node.Push({"--title", "all", "--title-url", "u", "--nr", "n", "--nr-url", "v"}), 0);
  EXPECT_NE(kv.LineWith("\"ResponseId\":22"), "") << kv.Seen();

  EXPECT_EQ(kv.Terminate(), 0);
}

}  // namespace
}  // namespace ferrolin::testing
