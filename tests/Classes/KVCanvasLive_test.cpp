// The canvas's change stream against a scripted server: which stream is open when, where it
// starts, and how its events reach the history and the picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/Protocol.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using foundation::RunLoop;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using namespace std::chrono_literals;

constexpr std::int64_t Init = 315360000000000;

KVStroke lineOf(std::string user, std::int64_t client, std::int64_t server, int y) {
    KVStroke s;
    s.user_name = std::move(user);
    s.client_time = client;
    s.server_time = server;
    s.points_x = {20, 60};
    s.points_y = {y, y};
    s.pen_properties.width = 5;
    s.pen_properties.density = 255;
    return s;
}

HttpReply fetchReply(std::string body, std::string seq) {
    HttpReply reply(200, std::move(body));
    if (!seq.empty()) reply.headers = {{"Kelvaro-Seq", std::move(seq)}};
    return reply;
}

HttpReply streamReply() {
    HttpReply reply(200, ": open\n\n");
    reply.streamed = true;
    return reply;
}

std::string appendEvent(int id, const std::string& canvas, const KVStroke& s) {
    std::string line;
    protocol::appendStrokeReply(line, canvas, s.toString());
    line.pop_back();
    return "id: " + std::to_string(id) + "\ndata: " + line + "\n\n";
}

std::string deleteEvent(int id, const std::string& canvas, KVStroke s) {
    s.points_x.clear();
    s.points_y.clear();
    std::string line;
    protocol::appendDeleteReply(line, canvas, s.toString());
    line.pop_back();
    return "id: " + std::to_string(id) + "\ndata: " + line + "\n\n";
}

struct LiveTest : ::testing::Test {
    testsupport::ScriptedHttpServer server;
    foundation::FixedClock clock{1268645285.120};
    foundation::ScopedClock useClock{clock};
    std::unique_ptr<KVCanvas> owned = makeCanvas();
    KVCanvas& canvas = *owned;
    int draws = 0;  // how often the display was asked to show a change, whole or in part

    std::unique_ptr<KVCanvas> makeCanvas() {
        foundation::setSettings({server.url(), {}});
        auto c = std::make_unique<KVCanvas>();
        c->user_id = "me@1";
        c->canvas_id = "c@1";
        return c;
    }

    LiveTest() {
        canvas.display->setChangeHook([this](ui::View&, ui::View::Change c) {
            if (c == ui::View::Change::Display) ++draws;
            canvas.display->clearNeedsDisplay();
        });
    }

    bool until(const std::function<bool()>& done) { return RunLoop::main().runUntil(done, 5s); }
    // Runs the loop until the stream is connected and every event pushed so far is merged.
    bool live() {
        return until([&] { return canvas.liveState().live; });
    }
    void push(const std::string& bytes) {
        server.pushToStreams(bytes);
        const std::string want = bytes.substr(4, bytes.find('\n') - 4);
        ASSERT_TRUE(until([&] {
            return canvas.sync_agent.mergedEventID() == want && RunLoop::main().isQuiet();
        })) << bytes;
    }
    std::vector<StrokeKey> keys() const {
        std::vector<StrokeKey> out;
        for (const auto& entry : canvas.strokes_history) out.push_back(entry.first);
        return out;
    }
    std::vector<HttpRequest> streamRequests() const {
        std::vector<HttpRequest> out;
        for (const HttpRequest& r : server.requests())
            if (r.method == "GET") out.push_back(r);
        return out;
    }
};

TEST_F(LiveTest, OneStreamFollowsTheCanvasInUseFromWhereItsFetchEnds) {
    server.setFallback(streamReply());
    canvas.startWatching();
    ASSERT_TRUE(live());

    const KVStroke theirs = lineOf("them@1", 1, 20, 40);
    std::string fetched;
    protocol::appendStrokeReply(fetched, "c@2", theirs.toString());
    server.script({fetchReply(fetched, "12"), streamReply(), fetchReply("", ""), streamReply()});
    canvas.setCanvasID("c@2");
    ASSERT_TRUE(until([&] { return streamRequests().size() == 2 && server.openStreams() == 1; }))
        << "the stream of the canvas left is closed";
    ASSERT_TRUE(live());
    const std::string secondUser = canvas.user_id;
    canvas.setCanvasID("a b/c?d@1");  // a reply without the canvas's number
    ASSERT_TRUE(until([&] { return streamRequests().size() == 3 && server.openStreams() == 1; }));

    struct Expected {
        const char* target;
        std::optional<std::string> lastEventID;
        std::string user;
    };
    const std::vector<Expected> expected = {
        {"/canvas/c@1/events", std::nullopt, "me@1"},
        {"/canvas/c@2/events", "12", secondUser},
        {"/canvas/a%20b%2Fc%3Fd@1/events", std::nullopt, canvas.user_id},
    };
    const auto requests = streamRequests();
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].target, expected[i].target) << i;
        EXPECT_EQ(requests[i].header("Last-Event-ID"), expected[i].lastEventID) << i;
        EXPECT_EQ(requests[i].header("Kelvaro-User"), expected[i].user) << i;
        EXPECT_TRUE(requests[i].header("Authorization")) << i;
    }
}

// A reload fills the history anew: the stream starts again where that fetch ends.
TEST_F(LiveTest, AReloadStartsTheStreamAgainAtItsFetchesNumber) {
    server.route("/canvas/", streamReply());
    server.setFallback(fetchReply("", "30"));
    canvas.startWatching();
    ASSERT_TRUE(live());
    push(appendEvent(7, "c@1", lineOf("them@1", 1, 20, 40)));
    canvas.sync_agent.canvas_should_be_refreshed = true;
    canvas.get_response(nullptr);
    ASSERT_TRUE(until([&] { return streamRequests().size() == 2 && canvas.liveState().live; }));
    EXPECT_EQ(streamRequests()[0].header("Last-Event-ID"), std::nullopt);
    EXPECT_EQ(streamRequests()[1].header("Last-Event-ID"), "30");
    EXPECT_EQ(canvas.sync_agent.readEventID(), "30");
}

// Each step: the event pushed, the keys of the history after it, and whether the picture changed
// for it (one's own stroke coming back is laid again as a redraw draws it).
TEST_F(LiveTest, EventsMergeLikeReplyLinesAndADeleteRemovesItsKeyWithoutAReload) {
    const KVStroke mine = lineOf("me@1", 5, 0, 60);
    const KVStroke theirs = lineOf("them@1", 1, 20, 40);
    const KVStroke later = lineOf("them@1", 2, 30, 80);
    canvas.strokes_history[{Init, 5}] = mine;
    server.setFallback(streamReply());
    canvas.startWatching();
    ASSERT_TRUE(live());

    KVStroke mineBack = mine;
    mineBack.server_time = 25;
    KVStroke changed = later;
    changed.points_y = {90, 90};
    struct Step {
        std::string event;
        std::vector<StrokeKey> keys;
        bool drawn;
    };
    const std::vector<Step> steps = {
        {appendEvent(3, "c@1", theirs), {{20, 1}, {Init, 5}}, true},
        {appendEvent(4, "c@1", theirs), {{20, 1}, {Init, 5}}, false},  // the same again
        {appendEvent(5, "c@1", mineBack), {{20, 1}, {25, 5}}, true},   // one's own, returned
        {appendEvent(6, "c@2", later), {{20, 1}, {25, 5}}, false},     // another canvas
        {appendEvent(7, "c@1", later), {{20, 1}, {25, 5}, {30, 2}}, true},
        {appendEvent(8, "c@1", changed), {{20, 1}, {25, 5}, {30, 2}}, true},
        {deleteEvent(9, "c@1", theirs), {{25, 5}, {30, 2}}, true},
        {deleteEvent(10, "c@1", theirs), {{25, 5}, {30, 2}}, false},  // already gone
        {deleteEvent(11, "c@1", lineOf("else@1", 2, 30, 0)), {{25, 5}, {30, 2}}, false},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const int before = draws;
        push(steps[i].event);
        EXPECT_EQ(keys(), steps[i].keys) << i;
        EXPECT_EQ(draws > before, steps[i].drawn) << i;
    }
    EXPECT_EQ(canvas.strokes_history.at({30, 2}).points_y, changed.points_y);
    EXPECT_NE(canvas.layer_bitmap[0][90 * 320 + 40], gfx::kOpaqueWhite);
    EXPECT_EQ(canvas.layer_bitmap[0][40 * 320 + 40], gfx::kOpaqueWhite) << "the delete is drawn";
    EXPECT_FALSE(canvas.sync_agent.canvas_should_be_refreshed);
    EXPECT_EQ(server.requestCount(), 1u) << "no fetch: nothing but the stream was asked for";
}

TEST_F(LiveTest, AStrokeDeletedOnTheStreamIsNotBroughtBackByALateReply) {
    const KVStroke theirs = lineOf("them@1", 1, 20, 40);
    server.setFallback(streamReply());
    canvas.startWatching();
    ASSERT_TRUE(live());
    push(appendEvent(3, "c@1", theirs));
    push(deleteEvent(4, "c@1", theirs));
    // The reply to an append sent before the delete, arriving after it.
    canvas.sync_agent.returned_strokes.push_back(theirs);
    canvas.get_response(nullptr);
    EXPECT_TRUE(canvas.strokes_history.empty());
}

TEST_F(LiveTest, ReportsWhetherItIsLiveAndHowManyWatch) {
    int told = 0;
    canvas.sync_agent.setStreamChanged([&] { ++told; });
    EXPECT_FALSE(canvas.liveState().live);
    server.setFallback(streamReply());
    canvas.startWatching();
    ASSERT_TRUE(live());
    EXPECT_FALSE(canvas.liveState().watchers);
    server.pushToStreams("event: watchers\ndata: 3\n\n");
    ASSERT_TRUE(until([&] { return canvas.liveState().watchers == 3L; }));
    const int beforeLoss = told;
    server.script({HttpReply(503, "down\n")});
    server.closeStreams();
    ASSERT_TRUE(until([&] { return !canvas.liveState().live; }));
    EXPECT_FALSE(canvas.liveState().watchers) << "a count from a lost stream is not shown";
    EXPECT_GT(told, beforeLoss);
    ASSERT_TRUE(live()) << "it connects again by itself";
}

// The saved history ends at the last event merged into it; the next run resumes from there,
// whatever had arrived and was not merged yet.
TEST_F(LiveTest, TheNextRunResumesWhereTheSavedHistoryEnds) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvaro-live-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    server.setFallback(streamReply());
    canvas.startWatching();
    ASSERT_TRUE(live());
    push(appendEvent(7, "c@1", lineOf("them@1", 1, 20, 40)));
    foundation::NotificationCenter::defaultCenter().removeObserver(&canvas);  // no merge now
    server.pushToStreams(appendEvent(8, "c@1", lineOf("them@1", 2, 30, 40)));
    ASSERT_TRUE(until([&] { return canvas.sync_agent.readEventID() == "8"; }));
    {
        foundation::UserDefaults store(dir / "defaults.sqlite3");
        canvas.saveDefaults(store);
    }
    owned.reset();

    auto next = makeCanvas();
    {
        foundation::UserDefaults store(dir / "defaults.sqlite3");
        next->loadDefaults(store);
    }
    EXPECT_EQ(next->strokes_history.size(), 1u);
    next->startWatching();
    ASSERT_TRUE(until([&] { return next->liveState().live; }));
    const auto requests = streamRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Last-Event-ID"), "7");
    std::filesystem::remove_all(dir);
}

}  // namespace
