// BatchRunner: runs the small batch files the programs write, hidden, the way the command
// interpreter of their original platform ran them.
//
// A batch is 8-bit text with CRLF (or LF) line ends in the system's ANSI code page; paths in it are
// our "/" paths. The interpreter understands the subset the programs write:
//   @ prefixes, "echo ..." (output goes nowhere), "rem" and "::" comments, ":label", "goto label",
//   "goto :eof", "exit", "if [not] exist <path> <command>", "del [/f /q /s] <paths>" (wildcards *
//   and ? in the last part; a directory means its files), "del %0" (the batch itself), "rd [/s /q]
//   <dirs>", "copy [/y] <source> <target>", "ping -n N <host> >nul" (a delay of N - 1 seconds),
//   "start "title" <program> [args]" and a line that names an existing program (quoted or not),
//   %0, %% and %NAME% (environment) expansion, and >, >>, 2>, 2>&1 redirections (dropped).
// Anything else is skipped, as an unknown command only printed an error into the hidden window.
//
// Two behaviours of the original platform are kept because the batches depend on them:
//   - "del" of a file that a live process is executing fails (there it was locked while in use),
//     so a ":retry / del / if exist goto retry" loop waits until the program that wrote the batch
//     has ended;
//   - started programs are not waited for, and a program file of ours that lacks its executable
//     bits (a downloaded file copied into place) gets them, as naming a program file was enough to
//     run it.
// Unlike the original, a loop does not spin: a jump backwards first waits for the end of a process
// that kept a "del" from succeeding (however long it runs: the wait costs nothing), else pauses for
// `RetryPause`; and once jumps backwards have retried in vain for `GiveUpAfter` (counted from the
// start or from the end of the last such process), the next one ends the batch instead.
//
// Hidden runs: RunBatchHidden starts the calling program's own file again, by exec, with a reserved
// first argument; the program's main hands that start to RunBatchRunnerIfAsked before anything
// else, which runs the batch detached and ends. No batch code ever runs in a forked copy of a
// program that may have other threads. A program file of our own is used rather than a helper
// beside it, as the uninstaller runs from a temporary copy that has no neighbours and deletes
// itself. The runner executes the same image file a batch may delete or replace: a runner never
// counts as a process using a file, and "copy" writes a new file in place of the target instead of
// rewriting it.
//
// Thread contract: any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ferrolin {

struct BatchOptions {
  std::chrono::milliseconds RetryPause{200};
  std::chrono::milliseconds GiveUpAfter{std::chrono::minutes(2)};
  bool IdlePriority = false;  // run at the lowest scheduling priority (hidden runner only)
};

// Starts the batch file `path` in a detached runner (own session, stdio on /dev/null, no other
// inherited descriptors) that outlives the caller; returns at once. False when the file cannot be
// read, the runner cannot be started, or the program's main never called RunBatchRunnerIfAsked.
bool RunBatchHidden(const std::string& path, const BatchOptions& options = {});

// The first call of a main that may run batches hidden. Started as a runner, it runs the batch and
// ends the process without returning; otherwise it returns at once.
void RunBatchRunnerIfAsked(int argc, char** argv);

// Runs the batch file `path` in the calling thread until it ends. False when the file cannot be
// read.
bool RunBatchFile(const std::string& path, const BatchOptions& options = {});

// Splits a batch text into its lines (CRLF or LF) decoded to UTF-8.
std::vector<std::string> BatchLines(const std::string& text);

}  // namespace ferrolin
