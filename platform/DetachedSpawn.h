// SpawnDetached: starts a program that outlives its starter, as the hand-over and the batch runner
// need: in a session of its own (a signal to the starter's group does not reach it), with no signal
// blocked or ignored whatever the starter had, and no descriptor of the starter's but those asked
// for.
//
// Pure function of its arguments; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ferrolin {

struct TSpawnFiles {
  // Standard input, output and error on /dev/null instead of the starter's.
  bool QuietStdio = false;
  // When not -1, the starter's descriptor KeepFd becomes the child's descriptor KeepAs (above 2).
  int KeepFd = -1;
  int KeepAs = -1;
};

// Starts `path` with `argv` (argv[0] included) and `environment` ("NAME=value" texts). Returns the
// child's id, or -1 when it could not be started.
pid_t SpawnDetached(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const TSpawnFiles& files);

// The starter's own environment, as texts for SpawnDetached.
std::vector<std::string> CurrentEnvironment();

}  // namespace ferrolin
