#include "platform/ShellOpen.h"

#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "platform/BatchRunner.h"

extern char** environ;

namespace ferrolin {
namespace {

std::mutex g_handlerMutex;
ShellOpenHandler g_handler;

// The opener is started by a short-lived shell in the background, so it is adopted by init and
// never becomes our zombie; we wait only for that shell. It gets standard input, output and error
// only: descriptors that some library left inheritable stay ours.
bool OpenWithDesktopOpener(const std::string& target) {
  static const char kScript[] =
      "command -v xdg-open >/dev/null 2>&1 || exit 127\n"
      "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &\n";
  const char* argv[] = {"/bin/sh", "-c", kScript, "ferrolin-open", target.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An http or https address is a web page whatever its path ends in; the shell hands it to the
// browser, never to a program of the same name in the current folder.
bool IsWebAddress(const std::string& target) {
  return strncasecmp(target.c_str(), "http://", 7) == 0 ||
         strncasecmp(target.c_str(), "https://", 8) == 0;
}

bool IsBatchFile(const std::string& target) {
  return !IsWebAddress(target) && target.size() > 4 &&
         strcasecmp(target.c_str() + target.size() - 4, ".bat") == 0;
}

}  // namespace

bool ShellOpen(const std::string& target) {
  ShellOpenHandler handler;
  {
    std::lock_guard lock(g_handlerMutex);
    handler = g_handler;
  }
  if (handler) return handler(target);
  if (IsBatchFile(target)) return RunBatchHidden(target);
  return OpenWithDesktopOpener(target);
}

void SetShellOpenHandler(ShellOpenHandler handler) {
  std::lock_guard lock(g_handlerMutex);
  g_handler = std::move(handler);
}

}  // namespace ferrolin
