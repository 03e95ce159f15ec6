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

// Server part of the key under which a stroke without a server time is filed here. It is larger
// than the server times in these tests, so such a stroke sorts last, as {Init, 5} does after {20,
// 1}.
constexpr std::int64_t Init = 315360000000000;

// A horizontal stroke from x 20 to 60 at height y, so pixel (40, y) lies in its middle and the
// tests can probe it there. A server time of 0 stands for a stroke the server has not returned
// yet.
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

// With an empty seq the header is left out altogether rather than sent empty, which is how a test
// gets a stream that starts without a Last-Event-ID.
HttpReply fetchReply(std::string body, std::string seq) {
    HttpReply reply(200, std::move(body));
    if (!seq.empty()) reply.headers = {{"Kelvaro-Seq", std::move(seq)}};
    return reply;
}

// The body is a comment in the event stream format, so it opens the stream without delivering an
// event. The reply is marked as streamed so that later pushes can go down the same connection.
HttpReply streamReply() {
    HttpReply reply(200, ": open\n\n");
    reply.streamed = true;
    return reply;
}

// The reply line's last character is dropped because the event supplies its own line end and the
// blank line that closes it. The id has to come first, since push() cuts it out by position.
std::string appendEvent(int id, const std::string& canvas, const KVStroke& s) {
    std::string line;
    protocol::appendStrokeReply(line, canvas, s.toString());
    line.pop_back();
    return "id: " + std::to_string(id) + "\ndata: " + line + "\n\n";
}

// Takes its stroke by value, so clearing the points leaves the caller's stroke whole. What remains
// still names the user and both times.
std::string deleteEvent(int id, const std::string& canvas, KVStroke s) {
    s.points_x.clear();
    s.points_y.clear();
    std::string line;
    protocol::appendDeleteReply(line, canvas, s.toString());
    line.pop_back();
    return "id: " + std::to_string(id) + "\ndata: " + line + "\n\n";
}

// Members are built in the order written: the server first, because makeCanvas() needs its URL,
// then the clock, then the canvas. They are destroyed in reverse, so the canvas goes while the
// server and the clock still exist. Keep that order when adding a member.
struct LiveTest : ::testing::Test {
    testsupport::ScriptedHttpServer server;
    // Time stands still until a test advances it. This start appears in milliseconds as the client
    // time 1268645285120 of a stroke begun under it.
    foundation::FixedClock clock{1268645285.120};
    foundation::ScopedClock useClock{clock};
    std::unique_ptr<KVCanvas> owned = makeCanvas();
    // Bound once, to the first canvas. A test that resets or replaces owned must from then on use
    // its own pointer, and so must not call the helpers below that read canvas.
    KVCanvas& canvas = *owned;
    int draws = 0;  // how often the display was asked to show a change, whole or in part

    // The settings point at the scripted server before the canvas is made. The canvas is not
    // watching yet: each test calls startWatching() once its replies are in place.
    std::unique_ptr<KVCanvas> makeCanvas() {
        foundation::setSettings({server.url(), {}});
        auto c = std::make_unique<KVCanvas>();
        c->user_id = "me@1";
        c->canvas_id = "c@1";
        return c;
    }

    LiveTest() {
        // The display's dirty state is cleared on the spot, as nothing in these tests draws the
        // view. Changes of other kinds are not counted.
        canvas.display->setChangeHook([this](ui::View&, ui::View::Change c) {
            if (c == ui::View::Change::Display) ++draws;
            canvas.display->clearNeedsDisplay();
        });
    }

    // Gives up after five seconds and returns false, so callers wrap it in an assertion. The
    // condition is tested while the main loop runs, which lets replies and timers be handled in
    // between.
    bool until(const std::function<bool()>& done) { return RunLoop::main().runUntil(done, 5s); }
    // Runs the loop until the stream is connected and every event pushed so far is merged.
    bool live() {
        return until([&] { return canvas.liveState().live; });
    }
    // For events that carry an id. Previews and watcher counts have none, so tests push those
    // through the server directly and wait for their effect instead.
    void push(const std::string& bytes) {
        server.pushToStreams(bytes);
        // Skips the four characters of "id: " and reads to the line end: for "id: 7\ndata: ..."
        // the newline is at 5, so one character is taken, "7".
        const std::string want = bytes.substr(4, bytes.find('\n') - 4);
        // Merging alone is not enough: waiting for a quiet loop as well lets follow-up work, such
        // as display changes, finish before the caller counts it. A failed assertion here leaves
        // push() but not the test that called it.
        ASSERT_TRUE(until([&] {
            return canvas.sync_agent.mergedEventID() == want && RunLoop::main().isQuiet();
        })) << bytes;
    }
    // In the history's own order, by server time and then client time, so comparing the result
    // checks the order as well as the content.
    std::vector<StrokeKey> keys() const {
        std::vector<StrokeKey> out;
        for (const auto& entry : canvas.strokes_history) out.push_back(entry.first);
        return out;
    }
    // Tells streams from other traffic by the method: the fetches and posts in these tests do not
    // use GET.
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
    // Used up in the order the requests arrive: each change of canvas fetches first and opens its
    // stream afterwards, so the replies come in pairs. The first pair carries the number 12, the
    // second none.
    server.script({fetchReply(fetched, "12"), streamReply(), fetchReply("", ""), streamReply()});
    canvas.setCanvasID("c@2");
    ASSERT_TRUE(until([&] { return streamRequests().size() == 2 && server.openStreams() == 1; }))
        << "the stream of the canvas left is closed";
    ASSERT_TRUE(live());
    // Kept before the next switch, because the expected header is the user at the time this stream
    // was opened, and user_id is read again for the third one.
    const std::string secondUser = canvas.user_id;
    canvas.setCanvasID("a b/c?d@1");  // a reply without the canvas's number
    ASSERT_TRUE(until([&] { return streamRequests().size() == 3 && server.openStreams() == 1; }));

    // An absent lastEventID means the header must not be sent at all, which differs from sending
    // it empty.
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
    // Streams are answered by path, which leaves the fallback free to answer the fetch with number
    // 30. The two can then come in any order without taking each other's reply.
    server.route("/canvas/", streamReply());
    server.setFallback(fetchReply("", "30"));
    canvas.startWatching();
    ASSERT_TRUE(live());
    push(appendEvent(7, "c@1", lineOf("them@1", 1, 20, 40)));
    canvas.sync_agent.canvas_should_be_refreshed = true;
    canvas.get_response(nullptr);
    // The live flag may still be set from the first stream, so the second request is awaited too.
    // The reload must resume at 30, the fetch's number, and not at 7, the last event merged before
    // it.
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
    // Filed as a stroke not yet returned. When it comes back with server time 25 and the same
    // client time 5, its entry must move from {Init, 5} to {25, 5} instead of appearing twice.
    canvas.strokes_history[{Init, 5}] = mine;
    server.setFallback(streamReply());
    canvas.startWatching();
    ASSERT_TRUE(live());

    KVStroke mineBack = mine;
    mineBack.server_time = 25;
    // Same user and times as the stroke before it, so the same key {30, 2}, but other points: the
    // event has to replace the record and draw it again.
    KVStroke changed = later;
    changed.points_y = {90, 90};
    struct Step {
        std::string event;
        std::vector<StrokeKey> keys;
        bool drawn;
    };
    // The ids rise even where nothing changes, because push() waits for each to be merged: a
    // repeat or an event for another canvas must still move the merged number on. The last delete
    // names the existing key {30, 2} but another user, so the key alone does not suffice to remove
    // a stroke.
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
        // Asks whether there was a change, not how many, since one merge may ask for several
        // partial redraws.
        EXPECT_EQ(draws > before, steps[i].drawn) << i;
    }
    EXPECT_EQ(canvas.strokes_history.at({30, 2}).points_y, changed.points_y);
    // Index 90 * 320 + 40 is pixel (40, 90), the middle of the changed line. The next check looks
    // at (40, 40), where the deleted stroke lay and the layer must be white again.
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
    // By now the history holds no entry for the stroke, so it looks like any new one. It can be
    // turned away only if the delete left a record of its key.
    canvas.get_response(nullptr);
    EXPECT_TRUE(canvas.strokes_history.empty());
}

TEST_F(LiveTest, ReportsWhetherItIsLiveAndHowManyWatch) {
    int told = 0;
    // Set before the stream is opened, so that its first change of state is reported as well.
    canvas.sync_agent.setStreamChanged([&] { ++told; });
    EXPECT_FALSE(canvas.liveState().live);
    server.setFallback(streamReply());
    canvas.startWatching();
    ASSERT_TRUE(live());
    EXPECT_FALSE(canvas.liveState().watchers);
    server.pushToStreams("event: watchers\ndata: 3\n\n");
    ASSERT_TRUE(until([&] { return canvas.liveState().watchers == 3L; }));
    const int beforeLoss = told;
    // Makes the first attempt to reconnect fail, so the loss lasts long enough to be seen. The
    // attempt after it gets the fallback's stream again, which the last assertion relies on.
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
    // Named by process id so that test processes running side by side do not share a store.
    // Leftovers are removed before use.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvaro-live-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    server.setFallback(streamReply());
    canvas.startWatching();
    ASSERT_TRUE(live());
    push(appendEvent(7, "c@1", lineOf("them@1", 1, 20, 40)));
    foundation::NotificationCenter::defaultCenter().removeObserver(&canvas);  // no merge now
    server.pushToStreams(appendEvent(8, "c@1", lineOf("them@1", 2, 30, 40)));
    // Event 8 has been read but not merged, which sets the two numbers apart: read 8, merged 7.
    // Saving 8 would make the next run skip a stroke the saved history does not hold.
    ASSERT_TRUE(until([&] { return canvas.sync_agent.readEventID() == "8"; }));
    {
        // The inner block ends this store before the next run opens the same file.
        foundation::UserDefaults store(dir / "defaults.sqlite3");
        canvas.saveDefaults(store);
    }
    // The first run ends here, and the fixture's canvas reference with it. That is why the wait
    // below asks next directly and does not call live().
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
    // Resuming after 7 lets the server send event 8 again; the stroke it carries is not among the
    // one just loaded.
    EXPECT_EQ(requests[1].header("Last-Event-ID"), "7");
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// first is the index in the whole stroke of the batch's first point. There is no id, so a preview
// does not move the number from which a lost stream resumes.
std::string previewEvent(const std::string& canvas, const KVStroke& points, std::size_t first) {
    return "event: preview\ndata: " + protocol::previewCommand(canvas, points, first) + "\n\n";
}

struct PreviewTest : LiveTest {
    // Decodes the previews the server has received, in order of arrival. The checks on the user
    // and the authorization run for each post on each call, including calls made inside a wait.
    std::vector<protocol::Preview> posted() const {
        std::vector<protocol::Preview> out;
        for (const HttpRequest& r : server.requests()) {
            if (r.target != "/canvas/c@1/preview") continue;
            const auto parts = protocol::splitCommandLine(r.body);
            EXPECT_TRUE(parts && parts->canvas == "c@1" && parts->word == "preview") << r.body;
            EXPECT_EQ(r.header("Kelvaro-User"), "me@1");
            EXPECT_TRUE(r.header("Authorization"));
            if (parts) out.push_back(*protocol::readPreview(parts->argument));
        }
        return out;
    }
    // The condition is never met, so the loop runs for the full time. A plain sleep would hold up
    // the very posts and timers being observed.
    void pause(std::chrono::milliseconds t) {
        RunLoop::main().runUntil([] { return false; }, t);
    }
    // Looks at the first preview shown and accepts more points than asked for, so an exact count
    // needs a check of its own.
    bool overlayHolds(std::size_t points) {
        return until([&] {
            const auto shown = canvas.preview_overlay.shown();
            return !shown.empty() && shown[0].stroke.points_x.size() >= points;
        });
    }
};

// The points of the stroke so far go out in batches, each starting at its index in the stroke,
// one post at a time: while one is held, the points that come wait and join the next.
TEST_F(PreviewTest, TheStrokeSoFarGoesOutInBatchesOnePostInFlight) {
    server.setFallback(streamReply());
    HttpReply held(204, "");
    held.held = true;
    // Held replies stay unanswered until releaseHeld(), which keeps the first post in flight
    // through all thirty drags below.
    server.route("/canvas/c@1/preview", held);
    canvas.pen_properties.width = 7;
    canvas.startWatching();
    ASSERT_TRUE(live());
    canvas.touchPressedAtX_y(10, 10);
    for (int i = 1; i <= 30; ++i) {
        canvas.touchDraggedAtX_y(10 + i, 10 + 2 * i);
        pause(10ms);
    }
    EXPECT_EQ(posted().size(), 1u) << "one post in flight, however long it takes";
    server.releaseHeld();
    ASSERT_TRUE(until([&] { return posted().size() >= 2; }));
    pause(1200ms);  // the finger rests: an empty preview keeps the stroke alive
    // Lifting the finger adds no point: the (0, 0) given here must be missing from x_array, which
    // is compared below with the points the previews carried.
    canvas.touchReleasedAtX_y(0, 0);
    pause(300ms);

    const auto previews = posted();
    ASSERT_GE(previews.size(), 3u);
    KVStroke whole;
    for (const protocol::Preview& p : previews) {
        // whole grows by each batch, so its size is the index the next one must start at. A gap,
        // an overlap or a batch sent twice would break the equality.
        EXPECT_EQ(p.first, whole.points_x.size()) << "each batch goes on where the last ended";
        EXPECT_EQ(p.stroke.user_name, "me@1");
        EXPECT_EQ(p.stroke.client_time, 1268645285120) << "the time the stroke began";
        EXPECT_EQ(p.stroke.pen_properties.width, 7);
        whole.points_x.insert(whole.points_x.end(), p.stroke.points_x.begin(),
                              p.stroke.points_x.end());
        whole.points_y.insert(whole.points_y.end(), p.stroke.points_y.begin(),
                              p.stroke.points_y.end());
    }
    EXPECT_GE(previews[1].stroke.points_x.size(), 2u) << "the points that waited went together";
    EXPECT_TRUE(previews.back().stroke.points_x.empty()) << "the keep-alive carries no point";
    EXPECT_EQ(whole.points_x, canvas.x_array);
    EXPECT_EQ(whole.points_y, canvas.y_array);
    EXPECT_EQ(server.bodies().size(), previews.size() + 1) << "and the finished stroke";
    const std::size_t after = server.requestCount();
    // Longer than the rest of 1200 ms that brought out a keep-alive, so a timer still running
    // after the stroke would show itself here.
    pause(1500ms);
    EXPECT_EQ(server.requestCount(), after) << "nothing after the stroke ended";
}

// A refused or lost preview is dropped: never queued, never sent again.
TEST_F(PreviewTest, AFailedPreviewIsNotSentAgain) {
    server.setFallback(streamReply());
    server.route("/canvas/c@1/preview", HttpReply(429, "slow down\n"));
    canvas.startWatching();
    ASSERT_TRUE(live());
    canvas.touchPressedAtX_y(10, 10);
    canvas.touchDraggedAtX_y(20, 20);
    // Waiting here keeps the third point out of the first post. That post held points 0 and 1 and
    // was refused, so the next must start at 2 and carry x 30 alone.
    ASSERT_TRUE(until([&] { return posted().size() == 1; }));
    canvas.touchDraggedAtX_y(30, 30);
    ASSERT_TRUE(until([&] { return posted().size() == 2; }));
    EXPECT_EQ(posted()[1].first, 2u);
    EXPECT_EQ(posted()[1].stroke.points_x, std::vector<std::int32_t>{30});
    EXPECT_EQ(canvas.sync_agent.queuedCount(), 0u);
}

// What a watcher shows of another's stroke in progress is, pixel for pixel, what the finished
// stroke's replay of the same points shows; the finished stroke takes its place.
TEST_F(PreviewTest, APreviewShowsWhatTheFinishedStrokeWillAndGivesWayToIt) {
    struct Case {
        int layer, density, scale;
    };
    for (const Case c : {Case{0, 255, 1}, Case{1, 120, 1}, Case{2, 200, 2}, Case{0, 90, 3}}) {
        // Packs the case into one number: layer 1, density 120, scale 1 gives 1000 + 1200 + 1 =
        // 2201.
        SCOPED_TRACE(c.layer * 1000 + c.density * 10 + c.scale);
        // Each case starts with a fresh canvas, which ends the one the fixture's reference was
        // bound to. The test therefore goes through watcher, and does not use overlayHolds().
        owned = makeCanvas();
        KVCanvas& watcher = *owned;
        watcher.setBackingScale(c.scale);
        // Something below and above on every layer, so that the composition matters.
        for (int l = 0; l < 3; ++l) {
            // Three bands 25 wide at heights 100, 120 and 140, so neighbours overlap. The stroke's
            // corner at (60, 130) lands on the ends of the lower two.
            KVStroke under = lineOf("else@1", 1 + l, 10 + l, 100 + 20 * l);
            under.layer = l;
            under.pen_properties.width = 25;
            const std::uint32_t colors[] = {0xff3366ccu, 0xffcc6633u, 0xff33cc66u};
            under.pen_properties.color = std::int32_t(colors[l]);
            watcher.strokes_history[{10 + l, 1 + l}] = under;
        }
        // The strokes were put straight into the history, which leaves the bitmaps as they were,
        // so they have to be drawn here before the picture is copied.
        watcher.redrawStrokes(watcher.layerBitmaps());
        server.setFallback(streamReply());
        watcher.startWatching();
        ASSERT_TRUE(until([&] { return watcher.liveState().live; }));
        const std::vector<gfx::Pixel> before(
            watcher.display_bitmap.get(),
            watcher.display_bitmap.get() + std::size_t(320 * 480 * c.scale * c.scale));

        KVStroke stroke = lineOf("them@2", 5000, 0, 0);
        stroke.layer = c.layer;
        stroke.pen_properties.color = std::int32_t(0xffcc3311u);
        stroke.pen_properties.width = 9;
        stroke.pen_properties.density = c.density;
        stroke.points_x = {30, 90, 150, 120, 60, 200};
        stroke.points_y = {80, 95, 140, 160, 130, 150};
        // Two batches, the second one sent twice (a repeat changes nothing).
        KVStroke a = stroke, b = stroke;
        // The first batch keeps points 0 to 2, with x 30, 90, 150; the second keeps 3 to 5, with x
        // 120, 60, 200, and is sent with first 3. Taken in again, the repeat would make nine
        // points instead of six.
        a.points_x.resize(3);
        a.points_y.resize(3);
        b.points_x.erase(b.points_x.begin(), b.points_x.begin() + 3);
        b.points_y.erase(b.points_y.begin(), b.points_y.begin() + 3);
        server.pushToStreams(previewEvent("c@1", a, 0) + previewEvent("c@1", b, 3) +
                             previewEvent("c@1", b, 3));
        ASSERT_TRUE(until([&] {
            const auto shown = watcher.preview_overlay.shown();
            return !shown.empty() && shown[0].stroke.points_x.size() == 6;
        }));
        EXPECT_EQ(watcher.preview_overlay.shown()[0].stroke.points_y, stroke.points_y);
        EXPECT_EQ(watcher.preview_overlay.shown()[0].tag, "them");
        EXPECT_TRUE(std::equal(before.begin(), before.end(), watcher.display_bitmap.get()))
            << "the layers hold nothing of it";
        // Read through shownPixelAt(), in 320 by 480 coordinates whatever the scale, because the
        // preview is not in display_bitmap.
        std::vector<gfx::Pixel> previewed(std::size_t(320 * 480));
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 320; ++x)
                previewed[std::size_t(y * 320 + x)] = watcher.shownPixelAt(x, y);

        KVStroke finished = stroke;
        // Differs from the preview's 5000, so the finished stroke cannot be paired with its
        // preview by equal client times.
        finished.client_time = 5800;  // stamped when the finger was lifted
        finished.server_time = 40;
        server.pushToStreams(appendEvent(9, "c@1", finished));
        ASSERT_TRUE(until([&] { return watcher.sync_agent.mergedEventID() == "9"; }));
        EXPECT_TRUE(watcher.preview_overlay.empty());
        int differing = 0, drawn = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 320; ++x) {
                const gfx::Pixel now = watcher.shownPixelAt(x, y);
                differing += now != previewed[std::size_t(y * 320 + x)];
                // before holds pixels at the backing scale, so the point is scaled up to its top
                // left one: at scale 2, (3, 1) is row 2 of 640 pixels, column 6, index 1286.
                drawn += now != before[std::size_t(y * c.scale * 320 * c.scale + x * c.scale)];
            }
        EXPECT_EQ(differing, 0);
        EXPECT_GT(drawn, 100) << "a Screen layer shows the stroke over the colour below alone";
        // A post of the stroke that was still on its way when the finished stroke came.
        server.pushToStreams(previewEvent("c@1", b, 3) +
                             appendEvent(10, "c@1", lineOf("x@1", 1, 50, 5)));
        // Event 10 follows the late preview on the same stream, so once it is merged the preview
        // has been handled too and an empty overlay means it was refused.
        ASSERT_TRUE(until([&] { return watcher.sync_agent.mergedEventID() == "10"; }));
        EXPECT_TRUE(watcher.preview_overlay.empty()) << "a late preview does not come back";
    }
}

TEST_F(PreviewTest, APreviewWithoutItsStrokeFadesAndOnesOwnOrAnotherCanvasesAreNotShown) {
    server.setFallback(streamReply());
    canvas.startWatching();
    ASSERT_TRUE(live());
    const KVStroke theirs = lineOf("them@2", 5000, 0, 50);
    // The one preview that should appear is sent last. When it shows, the canvas's own and the one
    // for c@9 have already been passed over, so the count of one is conclusive.
    server.pushToStreams(previewEvent("c@1", lineOf("me@1", 5000, 0, 50), 0) +
                         previewEvent("c@9", theirs, 0) + previewEvent("c@1", theirs, 0));
    ASSERT_TRUE(overlayHolds(2));
    EXPECT_EQ(canvas.preview_overlay.shown().size(), 1u);
    EXPECT_EQ(canvas.preview_overlay.shown()[0].user, "them@2");
    // A finished stroke of the same painter begun before the preview leaves it.
    KVStroke earlier = lineOf("them@2", 4000, 30, 90);
    server.pushToStreams(appendEvent(3, "c@1", earlier));
    ASSERT_TRUE(until([&] { return canvas.sync_agent.mergedEventID() == "3"; }));
    // The finished stroke began at 4000 and the preview at 5000, so the same painter's name is not
    // enough to remove a preview.
    EXPECT_EQ(canvas.preview_overlay.shown().size(), 1u);

    // The fade follows the test's clock, which the pause does not move; the pause only gives the
    // loop time to act on it. After 2.0 seconds the preview must remain, and after 3.5 in all it
    // must go.
    clock.advance(2.0);
    pause(400ms);
    EXPECT_FALSE(canvas.preview_overlay.empty()) << "still within the fade time";
    clock.advance(1.5);
    EXPECT_TRUE(until([&] { return canvas.preview_overlay.empty(); }));
    // Pixel (40, 50) lies on the faded line, so its equality with the bitmap shows that the
    // preview has left the picture and not just the overlay's list.
    EXPECT_EQ(canvas.shownPixelAt(40, 50), canvas.display_bitmap[50 * 320 + 40]);
}

}  // namespace
