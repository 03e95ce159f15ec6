/*
 * Formats a message into one string, drops a single trailing newline, and gives the line to the
 * installed sink or, when there is none, to stderr with a newline added.
 */
#include "platform/foundation/Log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

namespace foundation {

namespace {

LogSink& currentSink() {
    static LogSink sink;
    return sink;
}

std::string formatLine(const char* format, std::va_list args) {
    // The measuring pass uses up its argument list, so it gets a copy and `args` stays good for
    // the second pass.
    std::va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A formatting error and an empty result both end up as a blank line.
    if (length <= 0) return {};
    std::string text(std::size_t(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(std::size_t(length));
    return text;
}

}  // namespace

void debugLog(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string line = formatLine(format, args);
    va_end(args);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (const LogSink& sink = currentSink()) {
        sink(line);
        return;
    }
    line.push_back('\n');
    // One write per line, so lines of concurrent processes sharing stderr do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink setLogSink(LogSink sink) {
    return std::exchange(currentSink(), std::move(sink));
}

}  // namespace foundation
