/*
 * Compares whole access log lines, at one fixed time, for a range of request targets. The query is
 * dropped, and a quote, a backslash or a byte outside printable ASCII must come out as \x and two
 * hex digits, so that a target cannot end its quoted field early.
 */
#include "server/http/AccessLog.h"

#include <gtest/gtest.h>

namespace kvserver {

namespace {

// 2026-12-25 22:05:01 GMT.
constexpr long long kWhen = 1798236301;

TEST(AccessLog, WritesTheCommonFormatAndNothingThatCouldForgeALine) {
    const struct {
        std::string_view target;
        std::string logged;  // the request line's path as written
    } cases[] = {
        {"/", "/"},
        {"/canvas/kiwi%40201/events?since=12&secret=abc", "/canvas/kiwi%40201/events"},
        {"/a\"b\\c", "/a\\x22b\\x5Cc"},
        {"/\xC3\xA9\x7F", "/\\xC3\\xA9\\x7F"},
        {"", "-"},
    };
    for (const auto& c : cases) {
        const AccessLog::Entry entry{
            "127.0.0.1", "GET", c.target, 11, 200, 113, std::chrono::microseconds(1200)};
        EXPECT_EQ(AccessLog::line(entry, kWhen),
                  "127.0.0.1 - - [25/Dec/2026:22:05:01 +0000] \"GET " + c.logged +
                      " HTTP/1.1\" 200 113 0.0012");
    }
    // The path of 601 characters is cut to 512, the slash and 511 letters, before the three dots.
    const std::string longest = "/" + std::string(600, 'a');
    const AccessLog::Entry entry{"::1", "POST", longest, 10, 413, 0, {}};
    EXPECT_EQ(AccessLog::line(entry, kWhen), "::1 - - [25/Dec/2026:22:05:01 +0000] \"POST /" +
                                                 std::string(511, 'a') +
                                                 "... HTTP/1.0\" 413 0 0.0000");
}

}  // namespace

}  // namespace kvserver
