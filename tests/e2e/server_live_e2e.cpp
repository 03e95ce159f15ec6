// The change streams of the real kelvaro-server: what a watcher sees of other painters'
// changes, where a stream starts, and how a stream that ended (a restart, a watcher cut for
// falling behind) resumes without losing or repeating a change.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/e2e/server_attack_util.h"
#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using namespace std::chrono_literals;

const std::string kCanvas = "kiwi@20261223101010123";

std::string eventsOf(const std::string& canvas, const std::string& query = "") {
    return "/canvas/" + canvas + "/events" + (query.empty() ? "" : "?" + query);
}

// The stored text of the stroke `line` (an append reply line) carries.
std::string storedText(const std::string& line) {
    return line.substr(line.find(": append: ") + std::string(": append: ").size());
}

std::string deleteLine(const std::string& canvas, const std::string& stored) {
    std::string out;
    protocol::appendDeleteReply(out, canvas, stored);
    out.pop_back();
    return out;
}

// The change events of a stream until `last` (by id) or `timeout`, in order.
std::vector<StreamEvent> changesUntil(EventStreamClient& stream, std::int64_t last,
                                      std::chrono::milliseconds timeout = 10s) {
    std::vector<StreamEvent> out;
    while (out.empty() || std::stoll(out.back().id) < last) {
        std::optional<StreamEvent> e = stream.next("message", timeout);
        if (!e) break;
        out.push_back(std::move(*e));
    }
    return out;
}

std::vector<std::int64_t> idsOf(const std::vector<StreamEvent>& events) {
    std::vector<std::int64_t> out;
    for (const StreamEvent& e : events) out.push_back(std::stoll(e.id));
    return out;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
}

class LiveE2E : public ::testing::Test {
  protected:
    TempDir dir{"kelvaro-e2e-live"};
    std::string db = dir.path() + "/live.sqlite3";
};

TEST_F(LiveE2E, AWatcherSeesOtherPaintersChangesFromWhereItsCopyEnds) {
    ServerProcess server({"--db", db}, dir.path() + "/server.log");
    HttpClient painter(server.port()), watcher(server.port());
    // A canvas nobody painted on yet is at number 0, and one a delete changed counts it.
    EXPECT_EQ(watcher.post(getStrokesCommand("new@1")).headers.at("Kelvaro-Seq"), "0");
    ASSERT_EQ(painter.post(appendCommand("new@1", makeStroke("bert@1", 1))).status, 200);
    ASSERT_EQ(painter.post(deleteCommand("new@1", makeStroke("bert@1", 1))).status, 200);
    EXPECT_EQ(watcher.post(getStrokesCommand("new@1")).headers.at("Kelvaro-Seq"), "2");
    ASSERT_EQ(painter.post(appendCommand(kCanvas, makeStroke("bert@1", 1))).status, 200);

    // The copy and its number, then the stream from that number.
    const HttpReply copy = watcher.post(getStrokesCommand(kCanvas));
    ASSERT_EQ(copy.status, 200);
    ASSERT_EQ(lines(copy.body).size(), 1u);
    EXPECT_EQ(copy.headers.at("Kelvaro-Seq"), "1");
    EventStreamClient stream(server.port(),
                             eventsOf(kCanvas, "since=" + copy.headers.at("Kelvaro-Seq")));
    ASSERT_EQ(stream.status(), 200);
    EXPECT_NE(stream.head().find("Content-Type: text/event-stream\r\n"), std::string::npos);
    const std::optional<StreamEvent> count = stream.next("watchers", 5s);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->data, "1");
    EXPECT_EQ(count->id, "");

    const KVStroke second = makeStroke("bert@1", 2), third = makeStroke("bert@1", 3);
    const std::string secondLine = lines(painter.post(appendCommand(kCanvas, second)).body).back();
    const std::string thirdLine = lines(painter.post(appendCommand(kCanvas, third)).body).back();
    ASSERT_EQ(painter.post(deleteCommand(kCanvas, second)).status, 200);

    const std::vector<StreamEvent> seen = changesUntil(stream, 4);
    ASSERT_EQ(idsOf(seen), range(2, 4));
    // Each change in exactly the form of a reply line.
    EXPECT_EQ(seen[0].data, secondLine);
    EXPECT_EQ(seen[1].data, thirdLine);
    EXPECT_EQ(seen[2].data, deleteLine(kCanvas, storedText(secondLine)));

    // A stream without a start begins at the current number, and the count reaches the first.
    EventStreamClient later(server.port(), eventsOf(kCanvas));
    ASSERT_EQ(later.status(), 200);
    const std::optional<StreamEvent> two = stream.next("watchers", 5s);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->data, "2");
    ASSERT_TRUE(later.next("watchers", 5s));
    ASSERT_EQ(painter.post(appendCommand(kCanvas, makeStroke("bert@1", 4))).status, 200);
    EXPECT_EQ(idsOf(changesUntil(later, 5)), range(5, 5));
    EXPECT_EQ(idsOf(changesUntil(stream, 5)), range(5, 5));

    // Last-Event-ID, what a reconnecting client sends, wins over the query it began with.
    EventStreamClient resumed(server.port(), eventsOf(kCanvas, "since=0"), "3");
    EXPECT_EQ(idsOf(changesUntil(resumed, 5)), range(4, 5));
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(LiveE2E, BadStreamRequestsAreRefusedAndStreamsLeaveRoomForCommands) {
    // Of 20 connections, streams may take 18; the rest stay for commands, and for addresses
    // that hold no connection yet: one address's streams take its share like any connection.
    ServerProcess server({"--db", db, "--max-connections", "20"}, dir.path() + "/server.log");
    const struct {
        std::string target, last_event_id;
        int status;
    } cases[] = {
        {eventsOf(kCanvas, "since=x"), "", 400},    {eventsOf(kCanvas, "since=-4"), "", 400},
        {eventsOf(kCanvas), "seven", 400},          {eventsOf("a%20b"), "", 404},
        {eventsOf(std::string(300, 'x')), "", 404},
    };
    for (const auto& c : cases) {
        EventStreamClient refused(server.port(), c.target, c.last_event_id);
        EXPECT_EQ(refused.status(), c.status) << c.target << " " << c.last_event_id;
    }
    std::vector<std::unique_ptr<EventStreamClient>> open;
    for (int i = 0; i < 18; ++i) {
        open.push_back(std::make_unique<EventStreamClient>(server.port(), eventsOf(kCanvas)));
        ASSERT_EQ(open.back()->status(), 200) << i;
    }
    {
        EventStreamClient crowded(server.port(), eventsOf(kCanvas), {}, 0, "127.0.0.2");
        EXPECT_EQ(crowded.status(), 503);
        EXPECT_NE(crowded.head().find("Retry-After: "), std::string::npos);
    }
    // Until the server has seen the refused stream's connection go, it is an idle connection
    // that a new one may take the place of.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THROW(HttpClient(server.port()).get("/healthz"), HttpFailure);  // the streams' address
    {
        HttpClient painter(server.port(), "127.0.0.3");
        EXPECT_EQ(painter.post(appendCommand(kCanvas, makeStroke("bert@1", 1))).status, 200);
    }
    EXPECT_EQ(idsOf(changesUntil(*open.front(), 1)), range(1, 1));
    // A stream that ends gives its place back, and its address's share.
    open.pop_back();
    bool reopened = false;
    for (int attempt = 0; attempt < 50 && !reopened; ++attempt) {
        try {
            // Until the server has seen the painter go, the address is refused at once.
            EventStreamClient again(server.port(), eventsOf(kCanvas));
            reopened = again.status() == 200;
        } catch (const HttpFailure&) {
        }
        if (!reopened) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reopened);
    EXPECT_EQ(server.stop(), 0);
}

// A canvas too large for one piece comes in pages, every page as the canvas stood at the number
// in the header; a stream from that number has what came since. A stream is no reply: the
// deadlines of replies and of idle connections do not cut it.
TEST_F(LiveE2E, AStreamStartsWhereAPagedCopyEndsAndOutlastsReplyDeadlines) {
    ServerProcess server({"--db", db, "--min-send-rate", "100000000"}, dir.path() + "/server.log");
    HttpClient painter(server.port());
    // About 240 KB: a piece ends at 128 KiB.
    for (int i = 1; i <= 150; ++i)
        ASSERT_EQ(painter.post(appendCommand(kCanvas, bigStroke("bert@1", i, 200))).status, 200);
    HttpClient reader(server.port());
    const HttpReply copy = reader.post(getStrokesCommand(kCanvas));
    ASSERT_EQ(copy.status, 200);
    EXPECT_TRUE(copy.chunked);
    EXPECT_EQ(lines(copy.body).size(), 150u);
    ASSERT_EQ(copy.headers.count("Kelvaro-Seq"), 1u);
    EXPECT_EQ(copy.headers.at("Kelvaro-Seq"), "150");
    EventStreamClient stream(server.port(),
                             eventsOf(kCanvas, "since=" + copy.headers.at("Kelvaro-Seq")));
    ASSERT_EQ(stream.status(), 200);
    std::this_thread::sleep_for(3s);  // past the two seconds' grace of any reply's write
    ASSERT_EQ(painter.post(appendCommand(kCanvas, makeStroke("bert@1", 151))).status, 200);
    EXPECT_EQ(idsOf(changesUntil(stream, 151)), range(151, 151));
    EXPECT_FALSE(stream.ended());
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(LiveE2E, AStreamResumedAfterARestartMissesNothingAndRepeatsNothing) {
    const unsigned short port = freePort();
    auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"--db", db},
                                                  dir.path() + "/first.log", port);
    std::vector<std::int64_t> seen;
    {
        EventStreamClient stream(port, eventsOf(kCanvas, "since=0"));
        HttpClient painter(port);
        for (int i = 1; i <= 3; ++i)
            ASSERT_EQ(painter.post(appendCommand(kCanvas, makeStroke("bert@1", i))).status, 200);
        for (std::int64_t id : idsOf(changesUntil(stream, 3))) seen.push_back(id);
        ASSERT_EQ(seen, range(1, 3));
        EXPECT_EQ(server->stop(), 0);
        // The stream ends with the server.
        while (stream.next(5s)) {
        }
        EXPECT_TRUE(stream.ended());
    }
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--db", db},
                                             dir.path() + "/second.log", port);
    HttpClient painter(port);
    // Changes made before the watcher is back, then while it is.
    ASSERT_EQ(painter.post(appendCommand(kCanvas, makeStroke("bert@1", 4))).status, 200);
    ASSERT_EQ(painter.post(deleteCommand(kCanvas, makeStroke("bert@1", 2))).status, 200);
    EventStreamClient stream(port, eventsOf(kCanvas, "since=0"), std::to_string(seen.back()));
    ASSERT_EQ(painter.post(appendCommand(kCanvas, makeStroke("bert@1", 5))).status, 200);
    for (std::int64_t id : idsOf(changesUntil(stream, 6))) seen.push_back(id);
    EXPECT_EQ(seen, range(1, 6));
    EXPECT_FALSE(stream.next("message", 300ms)) << "a change came twice";
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(LiveE2E, AWatcherThatStopsReadingIsCutAndResumesWithoutAGap) {
    ServerProcess server({"--db", db}, dir.path() + "/server.log");
    // A small window, and nothing read while large strokes pile up.
    EventStreamClient slow(server.port(), eventsOf(kCanvas, "since=0"), "", 4096);
    ASSERT_EQ(slow.status(), 200);
    HttpClient painter(server.port());
    constexpr int kStrokes = 100;
    for (int i = 1; i <= kStrokes; ++i) {
        KVStroke big = makeStroke("bert@1", i);
        for (int p = 0; p < 20000; ++p) {
            big.points_x.push_back(100 + p % 200);
            big.points_y.push_back(200 + p % 300);
        }
        ASSERT_EQ(painter.post(appendCommand(kCanvas, big)).status, 200);
    }
    // What was written before the cut, then the end of the stream.
    std::vector<std::int64_t> seen = idsOf(changesUntil(slow, kStrokes, 5s));
    ASSERT_TRUE(slow.ended()) << "the watcher was never cut";
    ASSERT_FALSE(seen.empty());
    ASSERT_LT(seen.back(), kStrokes);
    ASSERT_EQ(seen, range(1, seen.back()));
    EventStreamClient resumed(server.port(), eventsOf(kCanvas), std::to_string(seen.back()));
    for (std::int64_t id : idsOf(changesUntil(resumed, kStrokes))) seen.push_back(id);
    EXPECT_EQ(seen, range(1, kStrokes));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace

}  // namespace kvtest
