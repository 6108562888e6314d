/*
 * Starts a child with posix_spawn in a new session, with an empty signal mask and every signal
 * reset to its default action, and closes the starter's descriptors above the standard three, or
 * above a kept one. Argument and environment texts are passed as null-terminated pointer arrays
 * that borrow the caller's strings, so those strings must live until the spawn returns.
 */
#include "platform/DetachedSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace ferrolin {
namespace {

// The pointers alias the strings in `texts`; the trailing nullptr is the terminator posix_spawn
// needs.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

pid_t SpawnDetached(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const TSpawnFiles& files) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  if (files.QuietStdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  // KeepAs must be above 2 so the dup2 cannot replace standard input, output or error; closing
  // starts just past KeepAs, or at 3 when nothing is kept.
  const bool keep = files.KeepFd >= 0 && files.KeepAs > 2;
  if (keep) posix_spawn_file_actions_adddup2(&actions, files.KeepFd, files.KeepAs);
  posix_spawn_file_actions_addclosefrom_np(&actions, keep ? files.KeepAs + 1 : 3);
  pid_t child = -1;
  const auto args = Pointers(argv);
  const auto env = Pointers(environment);
  // Setting -1 explicitly makes the failure result independent of whatever posix_spawn left in
  // `child`.
  if (::posix_spawn(&child, path.c_str(), &actions, &attributes, args.data(), env.data()) != 0) {
    child = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return child;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> variables;
  // Each NAME=value text of the current environment is copied, so later changes to environ do not
  // affect the result.
  for (char** entry = environ; entry && *entry; ++entry) variables.emplace_back(*entry);
  return variables;
}

}  // namespace ferrolin
