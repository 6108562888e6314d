/*
 * Tests the batch runner: RunBatchFile runs a batch of del, rd, copy, start, echo, ping, labels,
 * goto and "if exist" lines, retrying after RetryPause and stopping at GiveUpAfter, while
 * RunBatchHidden hands the batch to a detached copy of this test program. The fixture writes each
 * batch with CRLF in the ANSI code page inside a per-process temporary directory and removes it
 * afterwards. RunCopyOfSleep runs a copy of sleep from a chosen path, so tests can hold a file
 * busy with a running process. main gives RunBatchRunnerIfAsked the arguments first, so the hidden
 * runner, started with --ferrolin-run-batch, is served there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/BatchRunner.h"
#include "platform/CodePage.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BatchRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps parallel runs apart and the space in the name exercises quoting; any leftover
    // from an earlier run is removed first.
    dir_ = fs::temp_directory_path() / ("batch test " + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  static void Touch(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    // The temporary stream writes and closes at the end of this statement.
    std::ofstream(path, std::ios::binary) << content;
  }

  // Writes the lines with CRLF in the ANSI code page, as the programs do.
  std::string Batch(const std::vector<std::string>& lines,
                    const std::string& name = "run.bat") const {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    Touch(dir_ / name, *WideToMultiByte(0, Utf8ToWide(text)));
    return P(name);
  }

  static std::string Quoted(const std::string& path) { return '"' + path + '"'; }

  // Starts a copy of sleep(1) as `program` for `seconds`; returns once the process runs that
  // file (its pid), or -1.
  static pid_t RunCopyOfSleep(const std::string& program, const char* seconds) {
    // A copy makes /proc/<pid>/exe name this very file, so the test can see when the process runs
    // it.
    fs::copy_file("/bin/sleep", program);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(program.c_str(), "prog", seconds, nullptr);
      ::_exit(127);
    }
    if (child < 0) return -1;
    const fs::path image = "/proc/" + std::to_string(child) + "/exe";
    std::error_code error;
    // Polls for up to 1000 × 5 ms = 5 s; the pid is returned even if the link never matched.
    for (int i = 0; i < 1000 && fs::read_symlink(image, error) != program; ++i)
      std::this_thread::sleep_for(5ms);
    return child;
  }

  fs::path dir_;
};

TEST_F(BatchRunnerTest, SelfDeleteLoopRemovesProgramDirectoryAndItself) {
  // The non-ASCII directory name checks the UTF-8 to code-page round trip in the batch text.
  const std::string program = P("临时/Uninstall");
  const std::string installation = P("Program Files/Tarvello");
  Touch(program);
  fs::create_directories(installation);
  const std::string batch = Batch(
      {":try", "del " + Quoted(program), "if exist " + Quoted(program) + " goto try",
       "rd " + Quoted(installation), "if exist " + Quoted(installation) + " goto try", "del %0"});
  EXPECT_TRUE(RunBatchFile(batch));
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(installation));
  EXPECT_FALSE(fs::exists(batch));
  EXPECT_TRUE(fs::exists(dir_ / "Program Files")) << "only the named directory goes";
}

TEST_F(BatchRunnerTest, DeleteWaitsUntilNoProcessRunsTheFile) {
  const std::string program = P("prog");
  const pid_t child = RunCopyOfSleep(program, "0.4");
  ASSERT_GT(child, 0);
  const std::string batch =
      Batch({"@echo off", ":deleteself", "del " + Quoted(program),
             "if exist " + Quoted(program) + " goto deleteself", "echo done > " + P("out")});
  // GiveUpAfter is 50 ms while the program runs 0.4 s, yet the batch succeeds: a file held by a
  // running process is waited for rather than counted against the bound.
  EXPECT_TRUE(RunBatchFile(batch, {.GiveUpAfter = 50ms}))
      << "waiting for a program is no vain retry";
  int status = 0;
  // A child that can already be reaped shows it exited before the batch got past del.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), child)
      << "the batch got past del while the program ran";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(P("out"))) << "redirections write nothing";
}

TEST_F(BatchRunnerTest, LoopThatCannotSucceedGivesUp) {
  const std::string installation = P("install");
  Touch(installation + "/kept");
  const std::string batch = Batch({":try", "rd " + Quoted(installation),
                                   "if exist " + Quoted(installation) + " goto try", "del %0"});
  // rd without /s never removes a non-empty directory, so the loop runs until the 200 ms bound;
  // RunBatchFile still reports true.
  EXPECT_TRUE(RunBatchFile(batch, {.RetryPause = 20ms, .GiveUpAfter = 200ms}));
  EXPECT_TRUE(fs::exists(installation + "/kept")) << "rd without /s removes empty directories only";
  EXPECT_TRUE(fs::exists(batch)) << "the batch ended at the bound, before its last line";
}

TEST_F(BatchRunnerTest, RestartBatchReplacesTheProgramAndStartsIt) {
  const std::string program = P("app dir/ferrolin");
  const std::string fresh = P("new ferrolin");
  Touch(program, "old");
  // The script writes to partial and then renames it, so once "started" exists it holds the whole
  // argument.
  Touch(fresh,
        "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo \"$1\" > partial && mv partial started\n");
  // The new file carries no execute bit, yet the start line still runs it, as the later check on
  // "started" shows.
  fs::permissions(fresh,
                  fs::perms::owner_read | fs::perms::owner_write);  // as a download leaves it
  const std::string batch =
      Batch({"@echo off", ":deleteself", "del " + Quoted(program),
             "if exist " + Quoted(program) + " goto deleteself",
             "copy " + Quoted(fresh) + " " + Quoted(program) + " /y", "del " + Quoted(fresh),
             "start \"\" " + Quoted(program) + " arg"});
  EXPECT_TRUE(RunBatchFile(batch));
  EXPECT_FALSE(fs::exists(fresh));
  // Polls for up to 1000 × 10 ms = 10 s, because start does not wait for the program.
  for (int i = 0; i < 1000 && !fs::exists(P("app dir/started")); ++i)
    std::this_thread::sleep_for(10ms);
  std::ifstream started(P("app dir/started"));
  std::string argument;
  started >> argument;
  EXPECT_EQ(argument, "arg");
}

TEST_F(BatchRunnerTest, DeleteAndRdFollowTheirSwitchesAndWildcards) {
  Touch(dir_ / "Cache/a.TMP");
  Touch(dir_ / "Cache/b.tmp");
  Touch(dir_ / "Cache/c.dat");
  Touch(dir_ / "Cache/sub/d.tmp");
  Touch(dir_ / "all/e");
  Touch(dir_ / "all/f.x");
  Touch(dir_ / "all/sub/g");
  Touch(dir_ / "tree/sub/h");
  fs::create_directories(dir_ / "kept/sub");
  Touch(dir_ / "kept/sub/i");
  const std::string batch =
      Batch({"@echo off", "del /f /q " + Quoted(P("Cache") + "/*.tmp"),
             "del /f /q " + Quoted(P("all") + "/*.*"), "rd /s /q " + Quoted(P("tree")),
             "rd " + Quoted(P("kept")), "ping -n 1 127.0.0.1 >nul 2>&1",
             "if not exist " + Quoted(P("none")) + " goto end", "del " + Quoted(P("Cache/c.dat")),
             ":end"});
  EXPECT_TRUE(RunBatchFile(batch));
  const struct {
    const char* path;
    bool exists;
  } expected[] = {{"Cache/a.TMP", false},    {"Cache/b.tmp", false}, {"Cache/c.dat", true},
                  {"Cache/sub/d.tmp", true}, {"all/e", false},       {"all/f.x", false},
                  {"all/sub/g", true},       {"tree", false},        {"kept/sub/i", true}};
  for (const auto& e : expected) EXPECT_EQ(fs::exists(dir_ / e.path), e.exists) << e.path;
}

TEST_F(BatchRunnerTest, HiddenRunnerIsDetachedAndOutlivesTheCall) {
  Touch(dir_ / "source", "payload");
  const std::string batch =
      Batch({"@echo off", "ping -n 2 127.0.0.1 >nul",
             "copy /y " + Quoted(P("source")) + " " + Quoted(P("copied")), "del %0"});
  // Reaps the children earlier tests started, so the waitpid below can only find one started by
  // this call.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }  // programs earlier tests started
  EXPECT_TRUE(RunBatchHidden(batch, {.IdlePriority = true}));
  // The ping delays the batch, so the copy missing here shows RunBatchHidden returned without
  // waiting.
  EXPECT_FALSE(fs::exists(P("copied"))) << "the call waited for the batch";
  pid_t any = ::waitpid(-1, nullptr, WNOHANG);
  // -1 means the caller has no child at all: the runner was not left as its child.
  EXPECT_EQ(any, -1) << "the runner is no child of the caller";
  // Waits up to 500 × 10 ms = 5 s for the batch's own "del %0".
  for (int i = 0; i < 500 && fs::exists(batch); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream copied(P("copied"));
  std::stringstream content;
  content << copied.rdbuf();
  EXPECT_EQ(content.str(), "payload");
  EXPECT_FALSE(fs::exists(batch));
  // A batch file that does not exist makes RunBatchHidden return false.
  EXPECT_FALSE(RunBatchHidden(P("missing.bat")));
}

TEST_F(BatchRunnerTest, HiddenRunnerIsThisProgramStartedAfreshAndPassesNothingOn) {
  // A descriptor the caller leaves open to its children must not reach the runner.
  const int leaked = ::open(P("").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaked, 3);
  // The script looks at the runner that started it while the runner waits for its "done"; cp
  // shows what a started program inherits.
  Touch(dir_ / "inspect",
        "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n"
        "readlink /proc/$PPID/exe > exe\n"
        "tr '\\0' ' ' < /proc/$PPID/cmdline > cmdline\n"
        "for fd in /proc/$PPID/fd/*; do echo \"${fd##*/} $(readlink $fd)\"; done > fds\n"
        "cut -d' ' -f6 /proc/$PPID/stat > sid\n"
        "touch done\n");
  // The inspect script's parent is the runner, so it records the runner's executable, command
  // line, descriptors and session id; the cp line captures the signal state that a program started
  // by the runner inherits.
  const std::string batch = Batch({"@echo off", Quoted(P("inspect")),
                                   "\"/bin/cp\" /proc/self/status " + Quoted(P("status")), ":wait",
                                   "if not exist " + Quoted(P("done")) + " goto wait",
                                   "if not exist " + Quoted(P("status")) + " goto wait", "del %0"});
  EXPECT_TRUE(RunBatchHidden(batch, {.RetryPause = 10ms}));
  ::close(leaked);
  for (int i = 0; i < 1000 && fs::exists(batch); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(P("done")));

  const auto read = [&](const std::string& name) {
    std::ifstream file(P(name));
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  };
  EXPECT_EQ(read("exe"), fs::read_symlink("/proc/self/exe").string() + "\n");
  EXPECT_TRUE(read("cmdline").find(" --ferrolin-run-batch " + batch + " ") != std::string::npos)
      << read("cmdline");
  // Only the three standard descriptors are open, all on /dev/null, so the leaked descriptor did
  // not reach the runner.
  EXPECT_EQ(read("fds"), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
  EXPECT_NE(read("sid"), std::to_string(::getsid(0)) + "\n") << "the runner has its own session";
  // Signals 1-31; the C library keeps two of the real-time ones for itself.
  const std::string status = read("status");
  // SigIgn is 16 hex digits after its tab, bit n-1 standing for signal n; the mask keeps signals 1
  // to 31, so an ignored SIGPIPE (13) would show as 0x1000.
  const std::string ignored = status.substr(status.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u)
      << "a started program ignores no signal: " << ignored;
}

TEST_F(BatchRunnerTest, CopyReplacesAProgramThatIsRunning) {
  const std::string program = P("prog");
  // The copy sleeps 30 s, so the file stays busy for the whole copy below.
  const pid_t child = RunCopyOfSleep(program, "30");
  ASSERT_GT(child, 0);
  Touch(dir_ / "new", "new program");
  EXPECT_TRUE(RunBatchFile(Batch({"copy /y " + Quoted(P("new")) + " " + Quoted(program)})));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::ifstream copied(program);
  std::stringstream content;
  content << copied.rdbuf();
  EXPECT_EQ(content.str(), "new program");
  // No side file named program.partial is left next to the replaced program.
  EXPECT_FALSE(fs::exists(program + ".partial"));
}

}  // namespace
}  // namespace ferrolin

// Hidden batches run in this program's runner mode.
int main(int argc, char** argv) {
  // The hidden runner is this test binary restarted with --ferrolin-run-batch and the batch path,
  // as the cmdline check shows; this call serves that case before gtest takes the arguments.
  ferrolin::RunBatchRunnerIfAsked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
