/*
 * Checks how a canvas's stroke sync agent queues commands, posts them one at a time, fetches,
 * retries, and reads the replies. A test scripts the replies in the order the requests will come,
 * calls the agent, runs the main run loop until a condition holds, then compares the bodies the
 * server received with the agent's own fields. Replies can be held, paused or cut, so a test can
 * act while a request is known to be in flight. The fixture shares one server, one clock, one
 * canvas and two counters of side effects, the log lines and the notifications. Nothing moves
 * without the loop being run, so an expectation about a reply has to follow a wait.
 */
#include "Classes/StrokeSyncAgent.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using foundation::RunLoop;
using testsupport::HttpReply;
using testsupport::ScriptedHttpServer;
using namespace std::chrono_literals;

// Seconds since 1970. The worked example's client_time 1268645412345 is the same moment in
// milliseconds.
constexpr double Start = 1268645412.345;  // 2010-03-15 09:30:12.345 GMT

// The server keeps this reply until releaseHeld, so a test can queue, fetch or cancel while the
// request is surely unanswered.
HttpReply heldReply(std::string body = "") {
    HttpReply r{200, std::move(body)};
    r.held = true;
    return r;
}

// A canvas whose agent talks to a scripted server, under a clock standing still at Start; the
// log lines and the agent's notifications are counted.
class StrokeSyncAgentTest : public ::testing::Test {
  protected:
    // The members are built from top to bottom and rely on it: makeCanvas reads the server's
    // address, the scoped clock takes the clock, and the log sink writes into `lines`.
    ScriptedHttpServer server;
    foundation::FixedClock clock{Start};
    foundation::ScopedClock scopedClock{clock};
    std::vector<std::string> lines;
    // setLogSink hands back the sink it replaces, which TearDown puts in place again. The new one
    // captures the fixture and must not outlive it.
    foundation::LogSink previousSink =
        foundation::setLogSink([this](std::string_view l) { lines.emplace_back(l); });
    std::unique_ptr<KVCanvas> canvas = makeCanvas();
    // Refers into the canvas, so it is valid only until TearDown resets that canvas.
    StrokeSyncAgent& agent = canvas->sync_agent;
    int notifications = 0;

    std::unique_ptr<KVCanvas> makeCanvas() {
        // The address is set before the canvas is built, so the agent inside it finds the scripted
        // server whenever it looks. The fixed ids below let the tests spell out whole request
        // bodies.
        foundation::setSettings({server.url(), {}});
        auto c = std::make_unique<KVCanvas>();
        c->canvas_id = "kiwi@20100315092805121";
        c->user_id = "kiwi@20100315092805120";
        // These tests read the agent's results themselves: the canvas's merge stays out.
        foundation::NotificationCenter::defaultCenter().removeObserver(c.get());
        return c;
    }

    void SetUp() override {
        // Registered for this agent's delegate as sender, so notifications from other agents, such
        // as the short-lived ones some tests make, are not counted.
        foundation::NotificationCenter::defaultCenter().addObserver_selector_name_object(
            this, [this](const foundation::Notification&) { ++notifications; }, KVServerResponseGot,
            agent.delegate.get());
    }
    void TearDown() override {
        // The observer goes first and the log sink last: the canvas is destroyed with nobody
        // counting, while its log lines still go to a vector that exists.
        foundation::NotificationCenter::defaultCenter().removeObserver(this);
        canvas.reset();
        foundation::setLogSink(previousSink);
    }

    // Counts all requests since the fixture was built, not since the last script, and is satisfied
    // by more than `n`. False means five seconds passed first.
    bool requestsReach(std::size_t n) {
        return RunLoop::main().runUntil([&] { return server.requestCount() >= n; }, 5s);
    }
    // Runs the loop until nothing is in flight and nothing waits to be posted.
    bool settle() {
        // A retry waiting for its back-off does not keep the loop from being quiet: after a 503
        // this returns true with the command still queued. Wait for agent.isIdle() when the resend
        // matters.
        return RunLoop::main().runUntil([] { return RunLoop::main().isQuiet(); }, 5s);
    }
    // Starts get_strokes and runs the loop until it ends; whether it answered.
    bool fetchStrokes() {
        // Empty until the fetch ends, then true for a reply and false for a null result. A fetch
        // that does not end within five seconds is reported as false too.
        std::optional<bool> answered;
        agent.get_strokes([&](StrokeSyncAgent::Fetched* a) { answered = a != nullptr; });
        RunLoop::main().runUntil([&] { return answered.has_value(); }, 5s);
        return answered.value_or(false);
    }
    bool search(const std::string& nickname) {
        std::optional<bool> answered;
        agent.search_canvas_list(nickname,
                                 [&](StrokeSyncAgent::Fetched* a) { answered = a != nullptr; });
        RunLoop::main().runUntil([&] { return answered.has_value(); }, 5s);
        return answered.value_or(false);
    }
    // Runs the loop for a while, to show that something does not happen.
    void idleFor(std::chrono::milliseconds span) {
        // The condition is never met, so the loop runs for the whole span.
        RunLoop::main().runUntil([] { return false; }, span);
    }
};

TEST_F(StrokeSyncAgentTest, SendsOneCommandAtATimeInQueueOrder) {
    // Only the reply to "A" is scripted; "B" and "C" get whatever the server answers when its
    // script has run out.
    server.script({heldReply()});
    agent.queue_command("A");
    EXPECT_TRUE(agent.requesting);
    EXPECT_EQ(agent.last_request_time, Start);
    ASSERT_TRUE(requestsReach(1));
    agent.queue_command("B");
    agent.queue_command("C");
    // The size is logged before the command is added, and the command in flight stays at the head
    // until it is answered. So "A" logs 0, "B" logs 1 for the waiting "A", and "C" logs 2.
    EXPECT_EQ(lines, (std::vector<std::string>{"StrokeSyncAgent::queued_commands.size() : 0",
                                               "StrokeSyncAgent::queued_commands.size() : 1",
                                               "StrokeSyncAgent::queued_commands.size() : 2"}));
    idleFor(100ms);
    EXPECT_EQ(server.requestCount(), 1u) << "commands queued during a request only wait";
    server.releaseHeld();
    ASSERT_TRUE(requestsReach(3));
    ASSERT_TRUE(settle());
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(agent.queued_commands.empty());
    EXPECT_FALSE(agent.requesting);
    // Zero stands for no request in flight, which is why Start was expected while "A" was out.
    EXPECT_EQ(agent.last_request_time, 0.0);
    // Replies that come close together may share a notification, so the three answers guarantee
    // only that there is at least one.
    EXPECT_GE(notifications, 1);
}

TEST_F(StrokeSyncAgentTest, AbandonsAStaleRequestOnlyAfterTheTimeOutAndIgnoresItsLateReply) {
    // The abandoned request has a piece of its reply when it is given up.
    HttpReply late{200, "late@1\n"};
    // The three bytes "lat" arrive and the rest is held back, leaving a partial reply in the
    // delegate when the request is given up.
    late.pause_after = 3;
    server.script({late, HttpReply{200, "fresh@2"}});
    agent.queue_command("A");
    // Waiting for the request alone would not do: the partial reply must have reached the
    // delegate, or the test would not show that it is thrown away.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !agent.delegate->response.empty(); }, 5s));
    clock.set(Start + 10.0);
    agent.queue_command("B");
    idleFor(50ms);
    // The comparison is strict. At an age of 10.0 seconds the request still counts as running; at
    // 10.001 it is stale.
    EXPECT_EQ(server.requestCount(), 1u) << "exactly the time-out old is not stale";
    clock.set(Start + 10.0 + 0.001);
    // Queueing is what notices the stale request. It starts the head "A" again, not the new "C",
    // and last_request_time moves to the new start.
    agent.queue_command("C");
    EXPECT_EQ(agent.last_request_time, Start + 10.001);
    ASSERT_TRUE(requestsReach(2));
    server.releaseHeld();  // the rest of the abandoned request's reply goes out, to nobody
    ASSERT_TRUE(requestsReach(4));
    ASSERT_TRUE(settle());
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{"A", "A", "B", "C"}));
    // Had the leftover "lat" stayed in the buffer, or the late reply been read, this list would
    // hold something besides "fresh@2".
    EXPECT_EQ(agent.canvas_list, std::vector<std::string>{"fresh@2"});
    EXPECT_TRUE(agent.queued_commands.empty());
}

TEST_F(StrokeSyncAgentTest, AFailedHeadGoesFirstWhenTheNextCommandIsQueued) {
    HttpReply cut{200, "a@1\nb@2\n"};
    // The connection breaks after "a@1", which would be a readable id, yet a reply that did not
    // end properly is dropped whole and canvas_list stays empty.
    cut.cut_after = 3;
    server.script({cut});
    agent.queue_command("A");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(agent.requesting);
    // A command leaves the queue only once it is answered or refused. A broken connection is
    // neither, so "A" is kept.
    EXPECT_EQ(agent.queued_commands, std::vector<std::string>{"A"});
    EXPECT_TRUE(agent.delegate->response.empty());
    EXPECT_TRUE(agent.canvas_list.empty());
    EXPECT_EQ(notifications, 0);
    agent.queue_command("B");
    ASSERT_TRUE(requestsReach(3));
    ASSERT_TRUE(settle());
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{"A", "A", "B"}));
    EXPECT_TRUE(agent.queued_commands.empty());
}

TEST_F(StrokeSyncAgentTest, AnEmptyReplyStillAnswersItsCommand) {
    server.script({heldReply("")});
    agent.queue_command("A");
    ASSERT_TRUE(requestsReach(1));
    // Queued while "A" is held, "B" can go out only if the empty reply counts as an answer and
    // takes "A" off the queue.
    agent.queue_command("B");
    server.releaseHeld();
    ASSERT_TRUE(requestsReach(2));
    ASSERT_TRUE(settle());
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(agent.queued_commands.empty());
    EXPECT_GE(notifications, 1);
    EXPECT_EQ(agent.get_response(), 0);
}

// A head that failed goes again by itself, without another command queued; 408 and 429 are no
// refusals: the head stays and goes after the Retry-After the reply gives.
TEST_F(StrokeSyncAgentTest, AWaitingHeadIsSentAgainByItself) {
    HttpReply busy{429, "slow down\n"};
    // One second, well within the five that the wait below allows.
    busy.headers = {{"Retry-After", "1"}};
    const HttpReply cases[] = {HttpReply{503, ""}, HttpReply{408, ""}, busy};
    for (const HttpReply& first : cases) {
        // The request count runs on from case to case, so each case measures its own share.
        const std::size_t before = server.requestCount();
        server.script({first, HttpReply{200, ""}});
        agent.queue_command("A");
        // isIdle is awaited instead of settle(), which could return while the retry is still
        // waiting. The fixture's clock stands still here, so the wait before the resend does not
        // depend on it.
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return agent.isIdle(); }, 5s)) << first.status;
        EXPECT_EQ(server.requestCount() - before, 2u) << first.status;
        EXPECT_EQ(server.bodies().back(), "A");
        EXPECT_TRUE(agent.lastRefusal().empty()) << first.status;
    }
}

// Of the statuses tried, 400, 404 and 499 drop the command, while 500, 503 and the redirect 302
// keep it. 499 and 500 mark the boundary on both sides.
TEST_F(StrokeSyncAgentTest, ARefusedCommandLeavesTheQueueAFailingServerKeepsIt) {
    struct Case {
        int status;
        bool kept;
    };
    for (const Case c : {Case{400, false}, Case{404, false}, Case{499, false}, Case{500, true},
                         Case{503, true}, Case{302, true}}) {
        lines.clear();
        notifications = 0;
        // A command kept by the case before would still be at the head and go out ahead of this
        // one, upsetting the sizes checked below.
        agent.queued_commands.clear();
        server.script({HttpReply{c.status, "some@1\nx append: client_time:1\n"}});
        agent.queue_command("A");
        ASSERT_TRUE(settle()) << c.status;
        EXPECT_EQ(agent.queued_commands.size(), c.kept ? 1u : 0u) << c.status;
        EXPECT_FALSE(agent.requesting) << c.status;
        EXPECT_TRUE(agent.canvas_list.empty() && agent.returned_strokes.empty())
            << c.status << ": a reply that is not 2xx is not read";
        EXPECT_EQ(notifications, 0) << c.status;
        // Queueing logs one line, the queue size; dropping a refused command logs a second with
        // the status.
        EXPECT_EQ(lines.size(), c.kept ? 1u : 2u) << c.status;
        if (!c.kept) {
            EXPECT_NE(lines.back().find("HTTP " + std::to_string(c.status)), std::string::npos)
                << lines.back();
            // Only the first line of the reply is kept with the status: for 404 this is "HTTP 404:
            // some@1", without the line after it.
            EXPECT_EQ(agent.lastRefusal(), "HTTP " + std::to_string(c.status) + ": some@1");
        }
    }
}

TEST_F(StrokeSyncAgentTest, AFetchReplyThatIsNotSuccessIsNoReply) {
    for (int status : {404, 500}) {
        // The body holds one line of each kind the agent reads, an id, a stroke and a delete, so
        // reading any part of it would show in one of the three fields below.
        server.script({HttpReply{status, "some@1\nx append: client_time:1\nx delete: \n"}});
        EXPECT_FALSE(fetchStrokes());
        EXPECT_TRUE(agent.returned_strokes.empty());
        EXPECT_TRUE(agent.canvas_list.empty());
        EXPECT_FALSE(agent.canvas_should_be_refreshed);
    }
    // Notifications are posted once the loop is idle, so without this wait the count would be zero
    // whatever the agent did.
    ASSERT_TRUE(settle());
    EXPECT_EQ(notifications, 0);
}

TEST_F(StrokeSyncAgentTest, AFetchLeavesTheQueueAndTheRequestInFlightAlone) {
    // Replies are handed out in order of arrival: the held one to "A", the next to the fetch that
    // overtakes "B".
    server.script({heldReply("async@1"),
                   HttpReply{200, "kiwi@20100315092805121: append:  client_time:7 server_time:9"}});
    agent.queue_command("A");
    agent.queue_command("B");
    ASSERT_TRUE(requestsReach(1));
    // Kept only to compare addresses: the fetch must use a connection of its own and leave this
    // one in place.
    const foundation::URLConnection* inFlight = agent.connection.get();
    EXPECT_TRUE(fetchStrokes());
    EXPECT_EQ(agent.queued_commands, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(agent.requesting);
    EXPECT_EQ(agent.connection.get(), inFlight);
    ASSERT_EQ(agent.returned_strokes.size(), 1u);
    EXPECT_EQ(agent.returned_strokes[0].server_time, 9);
    // "A" and the fetch. "B" is still waiting, as a finished fetch does not answer the command in
    // flight.
    EXPECT_EQ(server.requestCount(), 2u);
    server.releaseHeld();
    ASSERT_TRUE(requestsReach(3));
    ASSERT_TRUE(settle());
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{"A", "kiwi@20100315092805121: get_strokes: ", "B"}));
    EXPECT_EQ(agent.canvas_list, std::vector<std::string>{"async@1"});
    EXPECT_TRUE(agent.queued_commands.empty());
}

TEST_F(StrokeSyncAgentTest, AFetchReplySendsAHeadLeftWaitingByAFailure) {
    HttpReply broken{503, ""};
    server.script({broken, HttpReply{200, "found@1"}});
    agent.queue_command("A");
    ASSERT_TRUE(settle());
    ASSERT_EQ(agent.queued_commands, std::vector<std::string>{"A"});
    EXPECT_TRUE(search("lemon"));
    // The successful search has set the kept "A" going by the time it has answered, without
    // another command being queued.
    EXPECT_TRUE(agent.requesting);
    ASSERT_TRUE(requestsReach(3));
    ASSERT_TRUE(settle());
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{
                  "A", "kiwi@20100315092805121: search_canvas_list: nickname:lemon", "A"}));
    EXPECT_TRUE(agent.queued_commands.empty());
}

// A line is tested for the append marker first, then for the delete marker, and is taken as a
// canvas id only if it has neither and no space. So "c: delete: x append: client_time:6" is a
// stroke and asks for no refresh, and "<html>" passes as an id.
TEST_F(StrokeSyncAgentTest, ReadsReplyLinesByTheFirstTestThatMatches) {
    struct Case {
        const char* what;
        std::string reply;
        std::vector<std::int64_t> client_times;
        bool refresh;
        std::vector<std::string> canvas_ids;
    };
    const Case cases[] = {
        {"markers anywhere in a line",
         "zz append: client_time:5 points: 1-2\nanything delete: at all",
         {5},
         true,
         {}},
        {"both markers: a stroke only", "c: delete: x append: client_time:6", {6}, false, {}},
        {"CR LF keeps the CR", "a@1\r\nb@2\r\n", {}, false, {"a@1\r", "b@2\r"}},
        {"LF only", "a@1\nb@2\n", {}, false, {"a@1", "b@2"}},
        {"no line end is one line", "solo@3", {}, false, {"solo@3"}},
        {"a space but no marker is ignored", "not an id\n<html>\n  \n", {}, false, {"<html>"}},
        {"only a line end", "\n", {}, false, {}},
        {"empty", "", {}, false, {}},
    };
    for (const Case& c : cases) {
        // Results of successive replies add up in the agent until someone clears them, so each
        // case has to start from nothing.
        agent.returned_strokes.clear();
        agent.canvas_should_be_refreshed = false;
        agent.canvas_list.clear();
        notifications = 0;
        server.script({HttpReply{200, c.reply}});
        // Stays at -1 if the callback never runs, which the comparison with 0 below would catch.
        int postedAtAnswer = -1;
        // A search reply is read whatever canvas its stroke lines name, which these cases need;
        // get_strokes skips lines for another canvas.
        agent.search_canvas_list(
            "x", [&](StrokeSyncAgent::Fetched*) { postedAtAnswer = notifications; });
        ASSERT_TRUE(settle());
        std::vector<std::int64_t> times;
        for (const KVStroke& s : agent.returned_strokes) times.push_back(s.client_time);
        EXPECT_EQ(times, c.client_times) << c.what;
        EXPECT_EQ(agent.canvas_should_be_refreshed, c.refresh) << c.what;
        EXPECT_EQ(agent.canvas_list, c.canvas_ids) << c.what;
        EXPECT_EQ(postedAtAnswer, 0) << c.what << ": nothing is posted before the loop is idle";
        EXPECT_EQ(notifications, 1) << c.what;
    }
    // The last case leaves all results empty, so one stroke and the refresh flag are everything
    // get_response has to go by.
    agent.returned_strokes.emplace_back();
    agent.canvas_should_be_refreshed = true;
    EXPECT_EQ(agent.get_response(), 2);
}

TEST_F(StrokeSyncAgentTest, RepliesProcessedBeforeTheLoopIsIdleAreAnnouncedOnce) {
    // Replies are passed in directly, with no request and an empty queue. Both are read at once
    // and their ids add up; only the notification waits for the loop.
    agent.connectionDidFinishLoading("a@1");
    agent.connectionDidFinishLoading("b@2");
    EXPECT_EQ(notifications, 0);
    ASSERT_TRUE(settle());
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(agent.canvas_list, (std::vector<std::string>{"a@1", "b@2"}));
}

// A second fetch replaces the first, whose reply is never read; a cancelled one tells nobody.
TEST_F(StrokeSyncAgentTest, ASecondFetchReplacesTheFirstAndACancelledOneIsNeverRead) {
    // The first and third are held so that they are still in flight when they are replaced and
    // cancelled.
    server.script({heldReply("first@1"), HttpReply{200, "second@2"}, heldReply("third@3")});
    int told = 0;
    agent.search_canvas_list("a", [&](StrokeSyncAgent::Fetched*) { ++told; });
    ASSERT_TRUE(requestsReach(1));
    ASSERT_TRUE(search("b"));
    agent.search_canvas_list("c", [&](StrokeSyncAgent::Fetched*) { ++told; });
    ASSERT_TRUE(requestsReach(3));
    agent.cancelFetch();
    EXPECT_FALSE(agent.fetching());
    // Both held replies are let go with nobody left to read them. `told` stays 0 since a replaced
    // or cancelled fetch does not even call back with null.
    server.releaseHeld();
    idleFor(100ms);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(agent.canvas_list, std::vector<std::string>{"second@2"});
    EXPECT_EQ(RunLoop::main().transfersInFlight(), 0u);
}

// The reply is read as it arrives: every whole line at once, a line cut between pieces whole.
TEST_F(StrokeSyncAgentTest, AFetchReadsTheReplyAsItArrives) {
    HttpReply slow{200,
                   "kiwi@20100315092805121: append:  client_time:7 server_time:9\n"
                   "kiwi@20100315092805121: append:  client_time:8 server_time:10\n"
                   "other@1: append:  client_time:9 server_time:11\n"};
    // The first line is 61 bytes with its line end, so 70 cuts the second after "kiwi@2010".
    slow.pause_after = 70;  // within the second line
    server.script({slow});
    std::vector<std::int64_t> times;
    // The callback may take strokes out of the result. Those it leaves would be added to
    // returned_strokes afterwards, so it clears the vector to show that nothing joins.
    agent.get_strokes([&](StrokeSyncAgent::Fetched* a) {
        ASSERT_NE(a, nullptr);
        for (const KVStroke& s : a->strokes) times.push_back(s.client_time);
        a->strokes.clear();
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() == 1; }, 5s));
    idleFor(50ms);
    EXPECT_TRUE(times.empty()) << "nothing is handed over before the reply is whole";
    server.releaseHeld();
    ASSERT_TRUE(settle());
    EXPECT_EQ(times, (std::vector<std::int64_t>{7, 8})) << "another canvas's line is not read";
    EXPECT_TRUE(agent.returned_strokes.empty()) << "what `done` took does not join";
}

TEST_F(StrokeSyncAgentTest, ADestroyedAgentCancelsItsRequest) {
    server.script({heldReply("a@1")});
    {
        StrokeSyncAgent shortLived;
        shortLived.canvas = canvas.get();
        shortLived.queue_command("A");
        ASSERT_TRUE(requestsReach(1));
    }
    // The destructor must have ended the transfer. Otherwise the reply released below would be
    // delivered to an agent that is gone.
    EXPECT_EQ(RunLoop::main().transfersInFlight(), 0u);
    server.releaseHeld();
    idleFor(50ms);
}

TEST_F(StrokeSyncAgentTest, ADetachedDelegateDropsTheReplyAndStillEmptiesIt) {
    server.script({HttpReply{200, "a@1\n"}});
    agent.delegate->agent = nullptr;
    agent.queue_command("A");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(agent.delegate->response.empty());
    EXPECT_TRUE(agent.canvas_list.empty());
    // With no agent to pass the reply to, nobody takes the command off the queue, although the
    // server answered 200.
    EXPECT_EQ(agent.queued_commands, std::vector<std::string>{"A"});
    EXPECT_EQ(notifications, 0);
    // Wired up again so that TearDown destroys the canvas in the state the fixture built.
    agent.delegate->agent = &agent;
}

// The protocol's worked example, byte for byte as the server receives it.
TEST_F(StrokeSyncAgentTest, WorkedExampleEndToEnd) {
    const std::string own =
        "kiwi@20100315092805121: append:  client_time:1268645412345 server_time:1268645413001 "
        "user_name:kiwi@20100315092805120 pen_properties:color=ff000000,width=3,density=128 "
        "layer:0 points: 10-20 11-22 13-25";
    const std::string other =
        "kiwi@20100315092805121: append:  client_time:1268600000999 server_time:1268600001500 "
        "user_name:lemon@20100314205001007 pen_properties:color=ffff0000,width=8,density=255 "
        "layer:1 points: 40-40 41-41";
    // One reply for each request in turn: the append, the delete, get_strokes and the search.
    server.script({HttpReply{200, own + "\n" + other + "\nlemon@20100314205001008\n"},
                   HttpReply{200, "kiwi@20100315092805121: delete: y"}, HttpReply{200, ""},
                   HttpReply{200, "lemon@20100314205001008\nlemon@20100301120000000\n"}});

    // Pen and layer are left alone, so the line sent shows a new stroke's defaults:
    // color=ff000000, width=3, density=128, layer:0. Its server_time is 0 until the server returns
    // the stroke with one.
    KVStroke stroke;
    stroke.client_time = 1268645412345;
    stroke.user_name = "kiwi@20100315092805120";
    stroke.points_x = {10, 11, 13};
    stroke.points_y = {20, 22, 25};
    agent.append_stroke(stroke);
    ASSERT_TRUE(settle());
    ASSERT_EQ(agent.returned_strokes.size(), 2u);
    EXPECT_EQ(agent.returned_strokes[0].server_time, 1268645413001);
    EXPECT_EQ(agent.returned_strokes[0].user_name, "kiwi@20100315092805120");
    EXPECT_EQ(agent.returned_strokes[1].user_name, "lemon@20100314205001007");
    // The colour is a signed 32-bit value, so ffff0000 is read as -65536.
    EXPECT_EQ(agent.returned_strokes[1].pen_properties.color, std::int32_t(0xFFFF0000u));
    EXPECT_EQ(agent.canvas_list, std::vector<std::string>{"lemon@20100314205001008"});
    EXPECT_TRUE(agent.queued_commands.empty());
    EXPECT_GE(notifications, 1);

    // A copy, because delete_stroke empties the points of the stroke it is given; the delete line
    // accordingly ends in "points:" with nothing after it.
    KVStroke returned = agent.returned_strokes[0];
    agent.delete_stroke(returned);
    EXPECT_TRUE(returned.points_x.empty() && returned.points_y.empty());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(agent.canvas_should_be_refreshed);

    EXPECT_TRUE(fetchStrokes());
    // The reply to the append already put lemon@20100314205001008 here, and the search adds to the
    // list, so that id would appear twice.
    agent.canvas_list.clear();
    EXPECT_TRUE(search("lemon"));
    EXPECT_EQ(agent.canvas_list,
              (std::vector<std::string>{"lemon@20100314205001008", "lemon@20100301120000000"}));
    EXPECT_EQ(
        server.bodies(),
        (std::vector<std::string>{
            "kiwi@20100315092805121: append:  client_time:1268645412345 server_time:0 "
            "user_name:kiwi@20100315092805120 pen_properties:color=ff000000,width=3,density=128 "
            "layer:0 points: 10-20 11-22 13-25",
            "kiwi@20100315092805121: delete:  client_time:1268645412345 "
            "server_time:1268645413001 user_name:kiwi@20100315092805120 "
            "pen_properties:color=ff000000,width=3,density=128 layer:0 points:",
            "kiwi@20100315092805121: get_strokes: ",
            "kiwi@20100315092805121: search_canvas_list: nickname:lemon"}));
    for (const testsupport::HttpRequest& r : server.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/");
    }
}

TEST_F(StrokeSyncAgentTest, AnEmptyCanvasIdIsComposedBeforeTheLineIsBuilt) {
    server.setFallback(HttpReply{200, ""});
    // 2010-03-15 09:28:05.121 GMT. The id is the nickname, an @ and that time in 17 digits down to
    // the millisecond, giving kiwi@20100315092805121.
    clock.set(1268645285.121);
    canvas->user_nickname = "kiwi";
    canvas->canvas_id.clear();
    fetchStrokes();
    EXPECT_EQ(canvas->canvas_id, "kiwi@20100315092805121");
    EXPECT_EQ(server.bodies(), std::vector<std::string>{"kiwi@20100315092805121: get_strokes: "});
}

// Built from the protocol's own text. Each point is x-y, so "1-3 2-4" gives x {1, 2} and y {3, 4}.
KVStroke strokeOf(const std::string& user, std::int64_t client_time) {
    return KVStroke(" client_time:" + std::to_string(client_time) + " user_name:" + user +
                    " points: 1-3 2-4");
}

// The nickname goes into the pattern unescaped, so it must hold no characters special to a regex.
bool isUserIdOf(const std::string& nickname, const std::string& id) {
    return std::regex_match(id, std::regex(nickname + "@[0-9]{17}"));
}

TEST_F(StrokeSyncAgentTest, ATakenUserIdIsReplacedAndEveryQueuedCommandUnderItGoesOn) {
    const std::string taken = canvas->user_id;
    const KVStroke one = strokeOf(taken, 1), two = strokeOf(taken, 2),
                   other = strokeOf("kiwi@1", 3);
    // Strokes the server has not returned yet are keyed by InitServerTime and their client time.
    // Only these may take the new user id; the one under server time 50 keeps the old.
    canvas->strokes_history[{canvas->InitServerTime, 1}] = one;
    canvas->strokes_history[{canvas->InitServerTime, 2}] = two;
    canvas->strokes_history[{50, 9}] = strokeOf(taken, 9);  // returned: the server's, as it is
    const HttpReply refusal{403, "user id taken\n"};
    server.script(
        {refusal, HttpReply{200, ""}, HttpReply{200, ""}, HttpReply{200, ""}, HttpReply{200, ""}});
    agent.append_stroke(one);
    agent.append_stroke(two);
    // Another user's command for another canvas stands between the others, to show that the
    // rewriting passes over it.
    agent.queue_command(protocol::appendCommand("earlier@1", other));
    // delete_stroke changes the stroke it is given, and `two` is needed unchanged for the expected
    // bodies.
    KVStroke undone = two;
    agent.delete_stroke(undone);
    ASSERT_TRUE(requestsReach(5));
    ASSERT_TRUE(settle());

    const std::string fresh = canvas->user_id;
    EXPECT_TRUE(isUserIdOf("kiwi", fresh)) << fresh;
    EXPECT_NE(fresh, taken);
    const std::string c = canvas->canvas_id;
    const auto under = [](KVStroke s, const std::string& user) {
        s.user_name = user;
        return s;
    };
    // The first append goes out under the taken id and is refused, then goes again under the fresh
    // one. The commands behind it are rewritten in the queue, so they are sent once each.
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{protocol::appendCommand(c, one),
                                        protocol::appendCommand(c, under(one, fresh)),
                                        protocol::appendCommand(c, under(two, fresh)),
                                        protocol::appendCommand("earlier@1", other),
                                        protocol::deleteCommand(c, under(two, fresh))}));
    EXPECT_TRUE(agent.queued_commands.empty());
    EXPECT_EQ(agent.lastRefusal(), "") << "nothing was dropped";
    EXPECT_EQ(canvas->strokes_history.at({canvas->InitServerTime, 1}).user_name, fresh);
    EXPECT_EQ(canvas->strokes_history.at({canvas->InitServerTime, 2}).user_name, fresh);
    EXPECT_EQ(canvas->strokes_history.at({50, 9}).user_name, taken);

    // A fresh id taken again waits for the back-off, the head kept.
    server.script({refusal, refusal});
    agent.append_stroke(strokeOf(fresh, 4));
    // Five requests came before. The sixth is refused and repeated at once under another id; the
    // seventh is refused as well, and only then does the agent wait.
    ASSERT_TRUE(requestsReach(7));
    idleFor(100ms);
    EXPECT_EQ(server.requestCount(), 7u);
    EXPECT_TRUE(agent.retryWaiting());
    ASSERT_EQ(agent.queued_commands.size(), 1u);
    EXPECT_TRUE(isUserIdOf("kiwi", canvas->user_id));
    // The kept head already carries the newest id, so the retry will not repeat the one just
    // refused.
    EXPECT_NE(agent.queued_commands[0].find(canvas->user_id), std::string::npos);
}

TEST_F(StrokeSyncAgentTest, AFetchWhoseUserIdIsTakenGoesAgainUnderAFreshOne) {
    const std::string taken = canvas->user_id;
    const std::string line = "kiwi@20100315092805121: append:  client_time:7 server_time:9";
    server.script({HttpReply{403, "user id taken\n"}, HttpReply{200, line}});
    EXPECT_TRUE(fetchStrokes());
    ASSERT_EQ(server.requestCount(), 2u);
    // For a fetch the user id travels in a header, since its body names only the canvas.
    EXPECT_EQ(server.requests()[0].header("Kelvaro-User"), taken);
    EXPECT_EQ(server.requests()[1].header("Kelvaro-User"), canvas->user_id);
    EXPECT_TRUE(isUserIdOf("kiwi", canvas->user_id));
    EXPECT_EQ(agent.returned_strokes.size(), 1u);
    // Another 403 is a refusal like any other; ids taken try after try fail the fetch.
    server.script({HttpReply{403, "user id taken, or not\n"}});
    EXPECT_FALSE(fetchStrokes());
    // The same text without a line end is still taken as a taken id, so the fetch goes on trying.
    server.setFallback(HttpReply{403, "user id taken"});
    EXPECT_FALSE(fetchStrokes());
    // Two requests for the first fetch, one for the refusal with other words, and three tries for
    // the last: 2 + 1 + 3 = 6.
    EXPECT_EQ(server.requestCount(), 6u);
}

// Under the sanitizers, a registration outliving its canvas is caught as a call on a dead object.
TEST_F(StrokeSyncAgentTest, ADestroyedCanvasHearsNoMore) {
    // Unlike the fixture's canvas, this one keeps the registration it made for itself, and
    // destroying it has to remove that.
    auto other = std::make_unique<KVCanvas>();
    // Used only as an address to match on. The notification names the dead canvas's delegate as
    // sender, so a leftover registration would be called.
    const void* sender = other->sync_agent.delegate.get();
    other.reset();
    foundation::NotificationCenter::defaultCenter().postNotification(
        foundation::Notification::notificationWithName_object(KVServerResponseGot, sender));
}

}  // namespace
