/*
 * Formats event lines and writes them to stderr, unless logging has been switched off. The first
 * call decides whether stderr is the journal stream. If it is, each line starts with the numeric
 * syslog priority; otherwise it starts with the program name. The text is flattened onto a single
 * line.
 */
#include "node/core/NodeLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

namespace ferrolin {

namespace {

// Atomic, so any thread may switch logging off or on while other threads log.
std::atomic<bool> g_logEnabled{true};

// systemd names the stream it reads as "device:inode" in $JOURNAL_STREAM.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  if (stream == nullptr || fstat(STDERR_FILENO, &status) != 0) return false;
  // Both sides are "device:inode" in decimal, so the check holds only when stderr is the very
  // stream systemd handed over.
  return std::string(stream) == std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

const char* LevelName(TLogLevel level) {
  switch (level) {
    case TLogLevel::Error:
      return "error";
    case TLogLevel::Warning:
      return "warning";
    case TLogLevel::Info:
      break;
  }
  // Info, and any value outside the three cases, is named "info".
  return "info";
}

}  // namespace

void SetNodeLogEnabled(bool enabled) {
  g_logEnabled = enabled;
}

std::string FormatLogLine(TLogLevel level, const std::string& text, bool toJournal) {
  // The priority is the enum's number: FormatLogLine(Warning, "a\nb", true) gives "<4>warning: a
  // b\n".
  std::string line = toJournal ? "<" + std::to_string(static_cast<int>(level)) + ">"
                               : std::string("ferrolin-node: ");
  line += LevelName(level);
  line += ": ";
  for (const char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  return line + "\n";
}

void NodeLog(TLogLevel level, const std::string& text) {
  if (!g_logEnabled) return;
  // This is a function-local static, so it is computed once, thread-safely, and a later
  // redirection of stderr is not noticed.
  static const bool toJournal = StderrIsJournal();
  std::cerr << FormatLogLine(level, text, toJournal) << std::flush;
}

void NodeLog(const std::string& text) {
  NodeLog(TLogLevel::Info, text);
}

}  // namespace ferrolin
