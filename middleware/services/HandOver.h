// HandOver: how a verified new program takes the place of the running one, and how it is undone
// when the new program does not come up.
//
// The old program stages the new file beside itself and starts a watcher: its own program file
// again, by exec, with a reserved first argument that the program's main hands to
// RunHandOverIfAsked before anything else. The watcher, detached, waits for the old program to
// end, checks the staged file's digest once more, keeps the old program as "NAME.previous" (a
// second name of the same file), switches by one atomic rename and starts the new program with the
// write end of a pipe as descriptor 3 (FERROLIN_HAND_OVER_FD=3). The new program reports that it
// has signed in by writing to it (HandOverSignedIn): the previous program is then removed. When
// the new program ends first, or has not signed in within the deadline, the previous program is
// renamed back and started with FERROLIN_ROLLED_BACK (the new version) and
// FERROLIN_ROLLBACK_REASON, so that it can log the failure once it has signed in.
//
// Thread contract: StartHandOver and the program-side functions on any thread; the environment
// is read once, by TakeHandOverEnvironment (RunHandOverIfAsked calls it), before threads exist.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace ferrolin {

struct THandOverPlan {
  std::string Program;  // the program file to replace
  std::string Staged;   // the verified new program, in the same folder
  std::string Sha256;   // the staged file's digest, checked again before the switch
  std::string Version;  // the new program's version, for the rollback's log
  pid_t OldProcess = 0;
  std::chrono::milliseconds SignInDeadline = std::chrono::seconds(60);
  std::chrono::milliseconds OldExitDeadline = std::chrono::minutes(2);
};

struct TRollback {
  std::string Version;  // the version that was rolled back
  std::string Reason;   // English
};

// The name under which the previous program is kept during a hand-over.
std::string PreviousProgramPath(const std::string& program);

// Starts the detached watcher; returns at once. False when it cannot be started, among others
// when the program's main never called RunHandOverIfAsked.
bool StartHandOver(const THandOverPlan& plan);

// The first call of a main that may hand itself over. Started as a watcher, it watches and ends
// the process without returning; otherwise it takes the hand-over environment and returns.
void RunHandOverIfAsked(int argc, char** argv);

// Reads and clears this process's hand-over variables (the descriptor is kept from children).
void TakeHandOverEnvironment();
// This program was started by a hand-over and has not reported its sign-in yet.
bool StartedByHandOver();
// Tells the watcher that this program has signed in; once.
void HandOverSignedIn();
// This program was started again because its new version failed; once.
std::optional<TRollback> TakeRollback();

}  // namespace ferrolin
