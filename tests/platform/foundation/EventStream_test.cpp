/*
 * Runs an event stream client against a scripted local HTTP server and checks what reaches its
 * delegate. A test sets the server's replies first, then builds the stream, then turns the main
 * run loop, because nothing is reported before the loop runs. Recorder keeps the events and counts
 * openings and disconnections; it is declared before the stream that refers to it and so outlives
 * it. One test feeds the line reader directly, with no network.
 */
#include "platform/foundation/EventStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using foundation::EventStream;
using foundation::RunLoop;
using foundation::StreamEvent;
using foundation::URLRequest;
using testsupport::HttpReply;
using testsupport::ScriptedHttpServer;
using namespace std::chrono_literals;

// Keeps a copy of each event, so tests can compare them after the stream has moved on or closed.
struct Recorder : foundation::EventStreamDelegate {
    std::vector<StreamEvent> events;
    int opened = 0;
    int disconnected = 0;
    std::function<void(EventStream&)> onEvent;

    void eventStreamDidOpen(EventStream&) override { ++opened; }
    void eventStream_didReceiveEvent(EventStream& stream, const StreamEvent& event) override {
        // Stored before the handler runs, so an event whose handler closes the stream is still
        // counted.
        events.push_back(event);
        if (onEvent) onEvent(stream);
    }
    void eventStreamDidDisconnect(EventStream&) override { ++disconnected; }
};

HttpReply streamReply(std::string body = {}) {
    HttpReply reply(200, std::move(body));
    reply.streamed = true;
    return reply;
}

std::function<URLRequest()> requestFor(const ScriptedHttpServer& server) {
    // The URL is copied into the lambda, so requests can be built later without touching the
    // server object.
    return [url = server.url() + "canvas/c@1/events"] {
        URLRequest request = URLRequest::requestWithURL(url);
        request.setIdentity({"kiwi@20100315092805120", "s3cret", "Kelvaro-User"});
        return request;
    };
}

bool runUntil(const std::function<bool()>& done) {
    return RunLoop::main().runUntil(done, 5s);
}

// Every way the format lets a peer cut, end and spell its lines, pushed a few bytes at a time
// so that line ends and fields are split across reads.
TEST(EventStream, ReadsEventsHoweverTheirBytesAreCutAndSpelt) {
    ScriptedHttpServer server;
    // The first bytes are only a comment line, so the stream opens with no event recorded.
    server.setFallback(streamReply(": hello\n\n"));
    Recorder r;
    EventStream stream(requestFor(server), r, {}, 10ms);
    ASSERT_TRUE(runUntil([&] { return stream.isOpen(); }));

    const std::string bytes =
        "id: 1\ndata: c@1: append:  client_time:5 server_time:9 user_name:a layer:0 points: 1-2\n\n"
        ": a comment keeps the stream alive\n\n"
        "event: watchers\r\ndata: 3\r\n\r\n"
        "id:2\rdata:first\rdata: second\r\r"
        "id: 3\n\n"  // an id alone: no event, but the stream has seen it
        "data\n\n"   // a field without a colon: data with nothing in it
        "retry: 5\nunknown: ignored\ndata:  two spaces\n\n"
        "data: cut at the end";
    // The cuts fall inside fields: "id: 1\n" arrives as "i", "d: " and "1\n", then come "data: c"
    // and "@". After the ninth piece each push is 11 bytes.
    const std::size_t pieces[] = {1, 3, 2, 7, 1, 64, 1, 1, 5};
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t n = i < std::size(pieces) ? pieces[i] : 11;
        server.pushToStreams(bytes.substr(at, n));
        at += n;
        // The condition never holds, so the loop turns for the whole 5ms and the piece can arrive
        // as a read of its own.
        RunLoop::main().runUntil([] { return false; }, 5ms);
    }
    ASSERT_TRUE(runUntil([&] { return r.events.size() >= 5; }));
    // Extra time for a wrong sixth event to show up. The last line pushed has no blank line after
    // it, so it must never become an event.
    RunLoop::main().runUntil([] { return false; }, 50ms);

    struct Expected {
        std::string id, type, data;
    };
    // The watchers event names no id and keeps "1", while its type does not carry over to the next
    // event. Two data lines are joined by a newline. "id: 3" alone delivers nothing, but the
    // following events carry it. Just one space after the colon is dropped, so of two spaces one
    // stays.
    const std::vector<Expected> expected = {
        {"1", "message",
         "c@1: append:  client_time:5 server_time:9 user_name:a layer:0 points: 1-2"},
        {"1", "watchers", "3"},
        {"2", "message", "first\nsecond"},
        {"3", "message", ""},
        {"3", "message", " two spaces"},
    };
    ASSERT_EQ(r.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.events[i].id, expected[i].id) << i;
        EXPECT_EQ(r.events[i].type, expected[i].type) << i;
        EXPECT_EQ(r.events[i].data, expected[i].data) << i;
    }
    EXPECT_EQ(stream.lastEventID(), "3");
    EXPECT_EQ(r.disconnected, 0);
    EXPECT_TRUE(RunLoop::main().isQuiet()) << "an open stream is no request to wait for";
    // The open stream still counts as a transfer even though the loop calls itself quiet.
    EXPECT_EQ(RunLoop::main().transfersInFlight(), 1u);
}

// What the network test above cannot show easily: a byte order mark cut in two, a reader that
// is told to stop, a line without an end that grows past the limit, and a fresh connection.
TEST(EventStreamReader, StopsWhenToldAndRefusesALineWithoutEnd) {
    // "9" is the id to start from; events without an id field carry it, hence "9/a" below.
    foundation::EventStreamReader reader("9");
    std::vector<std::string> data;
    const auto keep = [&](const StreamEvent& e) {
        data.push_back(e.id + "/" + e.data);
        // Returning false tells the reader to stop, so "never" stays unread although it is in the
        // same block.
        return e.data != "stop";
    };
    using Result = foundation::EventStreamReader::Result;
    // The three-byte mark is cut after its second byte; the reader has to hold these two until the
    // next read decides.
    EXPECT_EQ(reader.read("\xEF\xBB", keep), Result::Read);
    EXPECT_EQ(reader.read("\xBF"
                          "data: a\n\ndata: stop\n\ndata: never\n\n",
                          keep),
              Result::Stopped);
    EXPECT_EQ(data, (std::vector<std::string>{"9/a", "9/stop"}));

    reader.reset();
    EXPECT_EQ(reader.read("data: half", keep), Result::Read);
    reader.reset();
    // After the reset " of it" begins a new line whose field name is unknown, so it yields no
    // data. The id that follows is still taken.
    EXPECT_EQ(reader.read(" of it\n\nid: 10\n\n", keep), Result::Read);
    EXPECT_EQ(data.size(), 2u) << "a line cut by a new connection is not finished by the next one";
    EXPECT_EQ(reader.lastEventID(), "10");

    // Sends 1 MiB blocks with no line end. The bound of twice kLongest makes a reader without a
    // limit fail the test instead of growing forever.
    const std::string block(1 << 20, 'x');
    Result result = Result::Read;
    for (std::size_t sent = 0;
         result == Result::Read && sent <= 2 * foundation::EventStreamReader::kLongest;
         sent += block.size())
        result = reader.read(block, keep);
    EXPECT_EQ(result, Result::TooLong);
}

TEST(EventStream, ResumesAfterTheLastEventWithTheClientsOwnHeaderFields) {
    ScriptedHttpServer server;
    server.script({streamReply("id: 41\ndata: one\n\n"), HttpReply(503, "busy\n")});
    server.setFallback(streamReply("id: 42\ndata: two\n\n"));
    Recorder r;
    EventStream stream(requestFor(server), r, "40", 10ms);
    ASSERT_TRUE(runUntil([&] { return r.events.size() == 1; }));
    server.closeStreams();
    ASSERT_TRUE(runUntil([&] { return r.events.size() == 2; }));
    EXPECT_EQ(r.events[1].data, "two");
    EXPECT_EQ(r.disconnected, 2) << "the end of the first stream, and the refusal";

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The first request resumes from the "40" given to the constructor. The first stream then
    // delivers id 41, and the 503 brings no event, so the third request asks for 41 again.
    const char* const resumedAt[] = {"40", "41", "41"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const testsupport::HttpRequest& q = requests[i];
        EXPECT_EQ(q.method, "GET");
        EXPECT_EQ(q.target, "/canvas/c@1/events");
        EXPECT_EQ(q.header("Last-Event-ID"), resumedAt[i]) << i;
        EXPECT_EQ(q.header("Accept"), "text/event-stream");
        EXPECT_EQ(q.header("Kelvaro-User"), "kiwi@20100315092805120");
        EXPECT_EQ(q.header("Authorization"), "Bearer s3cret");
    }
    EXPECT_EQ(stream.connectionCount(), 3u);
}

// A reply that is not an event stream is never read as one, whatever its body says.
TEST(EventStream, ReadsNoEventFromARefusalOrAReplyOfAnotherType) {
    ScriptedHttpServer server;
    HttpReply plain(200, "data: not an event\n\n");
    // Both bodies would parse as an event, so only the status of the first and the type of the
    // second can keep them out. Each counts as a disconnection without an opening.
    server.script({HttpReply(404, "data: not an event\n\n"), plain});
    server.setFallback(streamReply("data: the stream\n\n"));
    Recorder r;
    EventStream stream(requestFor(server), r, {}, 10ms);
    EXPECT_FALSE(stream.isOpen()) << "nothing happens before the loop runs";
    ASSERT_TRUE(runUntil([&] { return !r.events.empty(); }));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].data, "the stream");
    EXPECT_EQ(r.opened, 1);
    EXPECT_EQ(r.disconnected, 2);
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST(EventStream, ClosedFromItsOwnEventItDeliversNothingMoreAndStaysClosed) {
    ScriptedHttpServer server;
    // Both events come in one body, so the second may already have been read when the handler for
    // the first closes the stream.
    server.setFallback(streamReply("data: a\n\ndata: b\n\n"));
    Recorder r;
    r.onEvent = [](EventStream& s) { s.close(); };
    EventStream stream(requestFor(server), r, {}, 10ms);
    ASSERT_TRUE(runUntil([&] { return !r.events.empty(); }));
    // Twenty times the 10ms retry wait, so a reconnection that should not happen would show in the
    // request count.
    RunLoop::main().runUntil([] { return false; }, 200ms);
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_TRUE(stream.isClosed());
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(runUntil([&] { return server.openStreams() == 0; })) << "the connection is gone";
}

TEST(EventStream, TakesASilentStreamForLostAndConnectsAgain) {
    ScriptedHttpServer server;
    server.setFallback(streamReply());
    Recorder r;
    // The server sends nothing after its header. With the last argument at 1000ms the stream is
    // given up well inside the five seconds runUntil allows; the 30000ms before it could not pass
    // in that time.
    EventStream stream(requestFor(server), r, {}, 10ms, 30000ms, 1000ms);
    ASSERT_TRUE(runUntil([&] { return stream.isOpen(); }));
    EXPECT_TRUE(runUntil([&] { return r.disconnected == 1; }));
    EXPECT_TRUE(runUntil([&] { return stream.isOpen() && server.requestCount() == 2; }));
}

}  // namespace
