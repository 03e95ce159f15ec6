// The debug log: one line on stderr per call, written and never read back. Tests and tools may
// divert the lines to a sink of their own. Called on the user-interface thread.
#pragma once

#include <functional>
#include <string_view>

namespace foundation {

// Formats like printf and writes the result as one line: a trailing "\n" of the format is the
// line's end, and one is added when the text has none.
void debugLog(const char* format, ...);

// Receives each line without its "\n". An empty sink restores stderr. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

}  // namespace foundation
