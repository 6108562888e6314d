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
// Thread contract: any thread. RunBatchHidden forks; the runner process touches nothing of the
// caller and, as the caller may have other threads, no library state that needs their locks (no
// code-page conversion, no streams).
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

// Starts the batch file `path` in a detached process (own session, stdio on /dev/null, no inherited
// descriptors) that outlives the caller; returns at once. False when the file cannot be read or the
// process cannot be started.
bool RunBatchHidden(const std::string& path, const BatchOptions& options = {});

// Runs the batch file `path` in the calling thread until it ends. False when the file cannot be
// read.
bool RunBatchFile(const std::string& path, const BatchOptions& options = {});

// Splits a batch text into its lines (CRLF or LF) decoded to UTF-8.
std::vector<std::string> BatchLines(const std::string& text);

}  // namespace ferrolin
