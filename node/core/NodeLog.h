// NodeLog: the node's event log. One event a line on stderr, unless switched off (benchmarks,
// embedding). To the journal (stderr is the stream named by $JOURNAL_STREAM) as
// "<priority>level: text", which journald files under that priority; elsewhere as
// "ferrolin-node: level: text". Line breaks in `text` become blanks.
//
// Any thread; a line is written whole.
#pragma once

#include <string>

namespace ferrolin {

enum class TLogLevel { Error = 3, Warning = 4, Info = 6 };
void NodeLog(TLogLevel level, const std::string& text);
void NodeLog(const std::string& text);  // Info
void SetNodeLogEnabled(bool enabled);
std::string FormatLogLine(TLogLevel level, const std::string& text, bool toJournal);

}  // namespace ferrolin
