#include "middleware/services/HandOver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "middleware/formats/Sha256.h"
#include "platform/DetachedSpawn.h"
#include "platform/OwnedFd.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char kWatcherFlag[] = "--ferrolin-hand-over";
constexpr int kWatcherArgs = 9;
constexpr int kSignInFd = 3;
constexpr const char kFdVariable[] = "FERROLIN_HAND_OVER_FD";
constexpr const char kVersionVariable[] = "FERROLIN_ROLLED_BACK";
constexpr const char kReasonVariable[] = "FERROLIN_ROLLBACK_REASON";
// A new program that ignores the request to end is killed after this.
constexpr std::chrono::seconds kTermGrace{10};

std::atomic<bool> g_watcherModeReady = false;
std::atomic<int> g_signInFd = -1;
std::mutex g_rollbackMutex;
std::optional<TRollback> g_rollback;

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Waits until `fd` is readable or `timeout` has passed (negative: no limit).
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  const auto end = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    const int n = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

int OpenPidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  const TOwnedFd fd(OpenPidFd(pid));
  if (fd.Get() < 0) return errno == ESRCH;
  return WaitReadable(fd.Get(), timeout);
}

// The environment of a started program: ours without the hand-over variables, plus `extra`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> variables = CurrentEnvironment();
  std::erase_if(variables, [](const std::string& text) {
    const std::string_view name = std::string_view(text).substr(0, text.find('='));
    return name == kFdVariable || name == kVersionVariable || name == kReasonVariable;
  });
  variables.insert(variables.end(), extra.begin(), extra.end());
  return variables;
}

// Starts `argv` in a session of its own, with `signInFd` (when not -1) as descriptor 3 and no other
// descriptor but stdio. Returns its id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int signInFd) {
  return SpawnDetached(argv[0], argv, environment, {.KeepFd = signInFd, .KeepAs = kSignInFd});
}

// The previous program comes back: renamed into place (when it was switched out) and started so
// that it can say why.
void RollBack(const THandOverPlan& plan, bool switched, const std::string& reason) {
  if (switched) ::rename(PreviousProgramPath(plan.Program).c_str(), plan.Program.c_str());
  Spawn({plan.Program},
        ChildEnvironment({std::string(kVersionVariable) + "=" + plan.Version,
                          std::string(kReasonVariable) + "=" + reason}),
        -1);
}

// Keeps the old program under its previous name and puts the staged one in its place.
std::string Switch(const THandOverPlan& plan) {
  const std::optional<std::string> digest = FileSha256Hex(plan.Staged);
  if (!digest) return "暂存的新程序无法读取。";
  if (!plan.Sha256.empty() && !SameSha256Hex(*digest, plan.Sha256))
    return "暂存的新程序在校验后被改动。";
  const std::string previous = PreviousProgramPath(plan.Program);
  const std::string link = previous + ".tmp";
  ::unlink(link.c_str());
  if (::link(plan.Program.c_str(), link.c_str()) != 0) return ErrnoText("Keep the program");
  if (::rename(link.c_str(), previous.c_str()) != 0) return ErrnoText("Keep the program");
  if (::rename(plan.Staged.c_str(), plan.Program.c_str()) != 0)
    return ErrnoText("Switch the program");
  return {};
}

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) {
    return "新程序在登录前被信号" + std::to_string(WTERMSIG(status)) + "终止。";
  }
  return "新程序在登录前退出，状态码" + std::to_string(WEXITSTATUS(status)) + "。";
}

// A byte on `fd` now, without waiting.
bool SignedIn(int fd) {
  char byte = 0;
  return fd >= 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
}

// Starts the new program and watches it until it signs in (empty result) or fails (why).
std::string WatchNewProgram(const THandOverPlan& plan) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return ErrnoText("Watch the new program");
  TOwnedFd ours(ends[0]);
  const pid_t child = [&] {
    const TOwnedFd theirs(ends[1]);
    return Spawn({plan.Program},
                 ChildEnvironment({std::string(kFdVariable) + "=" + std::to_string(kSignInFd)}),
                 theirs.Get());
  }();
  if (child < 0) return ErrnoText("Start the new program");
  const TOwnedFd process(OpenPidFd(child));
  const auto deadline = Clock::now() + plan.SignInDeadline;
  bool open = true;
  for (;;) {
    pollfd fds[2] = {{process.Get(), POLLIN, 0}, {open ? ours.Get() : -1, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int n = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, left)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (fds[1].revents) {
      if (SignedIn(ours.Get())) return {};
      open = false;  // closed without a word: its exit or the deadline decides
    }
    if (fds[0].revents) {
      int status = 0;
      ::waitpid(child, &status, 0);
      if (open && SignedIn(ours.Get())) return {};
      return ExitText(status);
    }
  }
  ::kill(child, SIGTERM);
  if (!WaitReadable(process.Get(), kTermGrace)) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return "新程序未能在" +
         std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(plan.SignInDeadline).count()) +
         "秒内登录。";
}

void Watch(const THandOverPlan& plan) {
  if (!WaitForExit(plan.OldProcess, plan.OldExitDeadline)) {
    ::unlink(plan.Staged.c_str());  // the old program did not end: it stays what runs
    return;
  }
  if (const std::string error = Switch(plan); !error.empty()) {
    ::unlink(plan.Staged.c_str());
    return RollBack(plan, false, error);
  }
  if (const std::string failure = WatchNewProgram(plan); !failure.empty()) {
    return RollBack(plan, true, failure);
  }
  ::unlink(PreviousProgramPath(plan.Program).c_str());
}

// In the detached watcher: nothing of the starter leaks in.
void BecomeWatcher() {
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
}

}  // namespace

std::string PreviousProgramPath(const std::string& program) {
  return program + ".previous";
}

bool StartHandOver(const THandOverPlan& plan) {
  if (!g_watcherModeReady) return false;
  std::vector<std::string> argv = {"/proc/self/exe",
                                   kWatcherFlag,
                                   plan.Program,
                                   plan.Staged,
                                   plan.Sha256.empty() ? "-" : plan.Sha256,
                                   plan.Version,
                                   std::to_string(plan.OldProcess),
                                   std::to_string(plan.SignInDeadline.count()),
                                   std::to_string(plan.OldExitDeadline.count())};
  const pid_t child = Spawn(argv, ChildEnvironment({}), -1);
  if (child < 0) return false;
  // The started program hands the watch to a process of its own and ends at once.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return errno == ECHILD;  // the caller reaps children itself
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RunHandOverIfAsked(int argc, char** argv) {
  g_watcherModeReady = true;
  if (argc != kWatcherArgs || std::string_view(argv[1]) != kWatcherFlag) {
    TakeHandOverEnvironment();
    return;
  }
  const std::string sha256 = argv[4];
  const THandOverPlan plan{.Program = argv[2],
                           .Staged = argv[3],
                           .Sha256 = sha256 == "-" ? std::string() : sha256,
                           .Version = argv[5],
                           .OldProcess = static_cast<pid_t>(std::atoll(argv[6])),
                           .SignInDeadline = std::chrono::milliseconds(std::atoll(argv[7])),
                           .OldExitDeadline = std::chrono::milliseconds(std::atoll(argv[8]))};
  // Forked before any thread exists: the watcher leaves its starter's wait and is no child of it.
  const pid_t watcher = ::fork();
  if (watcher != 0) ::_exit(watcher < 0 ? 1 : 0);
  BecomeWatcher();
  Watch(plan);
  ::_exit(0);
}

void TakeHandOverEnvironment() {
  if (const char* fd = std::getenv(kFdVariable)) {
    const int number = std::atoi(fd);
    if (number > 2 && ::fcntl(number, F_SETFD, FD_CLOEXEC) == 0) g_signInFd = number;
    ::unsetenv(kFdVariable);
  }
  if (const char* version = std::getenv(kVersionVariable)) {
    const char* reason = std::getenv(kReasonVariable);
    const std::lock_guard lock(g_rollbackMutex);
    g_rollback = TRollback{version, reason ? reason : ""};
    ::unsetenv(kVersionVariable);
    ::unsetenv(kReasonVariable);
  }
}

bool StartedByHandOver() {
  return g_signInFd >= 0;
}

void HandOverSignedIn() {
  const int fd = g_signInFd.exchange(-1);
  if (fd < 0) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
  ::close(fd);
}

std::optional<TRollback> TakeRollback() {
  const std::lock_guard lock(g_rollbackMutex);
  return std::exchange(g_rollback, std::nullopt);
}

}  // namespace ferrolin
