// The strokes history (redraw, undo, merge), identity and saved state, the eyedropper and the
// view transform of the canvas, headless, through the toolkit objects the layout would connect.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/KelvaroViewController.h"
#include "Classes/render/StrokePicture.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Label.h"
#include "platform/ui/SearchBar.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "tests/Classes/render/RandomHistory.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using gfx::Pixel;
using testsupport::HttpReply;
using namespace std::chrono_literals;

constexpr std::int64_t Init = 315360000000000;
constexpr double Instant = 1268645285.120;  // 2010-03-15 09:28:05.120 GMT

KVStroke strokeOf(std::string user, std::int64_t client, std::int64_t server, int layer,
                  std::vector<std::int32_t> xs, std::vector<std::int32_t> ys,
                  std::uint32_t color = 0xFF000000u, int density = 255) {
    KVStroke s;
    s.user_name = std::move(user);
    s.client_time = client;
    s.server_time = server;
    s.layer = layer;
    s.points_x = std::move(xs);
    s.points_y = std::move(ys);
    s.pen_properties.color = std::int32_t(color);
    s.pen_properties.width = 5;
    s.pen_properties.density = density;
    return s;
}

// A horizontal stroke through (20..60, y).
KVStroke lineOf(std::string user, std::int64_t client, std::int64_t server, int layer, int y,
                std::uint32_t color = 0xFF000000u) {
    return strokeOf(std::move(user), client, server, layer, {20, 60}, {y, y}, color);
}

struct HistoryTest : ::testing::Test {
    testsupport::ScriptedHttpServer server;
    foundation::FixedClock clock{Instant};
    foundation::ScopedClock useClock{clock};
    std::unique_ptr<KVCanvas> owned = makeCanvas();
    KVCanvas& canvas = *owned;
    ui::SegmentedControl mode{{"pen", "spuit", "zoom"}};
    ui::View spuit{{0.0f, 0.0f, 40.0f, 40.0f}};
    ui::Label info;
    ui::SearchBar search;
    ui::Slider zoom;
    int wholeRedraws = 0;

    std::unique_ptr<KVCanvas> makeCanvas() {
        foundation::setSettings({server.url(), {}});
        return std::make_unique<KVCanvas>();
    }

    HistoryTest() {
        mode.setSelectedSegmentIndex(0);
        spuit.setHidden(true);
        zoom.setMinimumValue(-80.0f);
        zoom.setMaximumValue(120.0f);
        canvas.draw_mode_button = &mode;
        canvas.spuit_view = &spuit;
        canvas.info_label = &info;
        canvas.search_bar = &search;
        canvas.zoom_slider = &zoom;
        canvas.user_id = "me@1";
        canvas.canvas_id = "c@1";
        canvas.display->setChangeHook([this](ui::View&, ui::View::Change c) {
            if (c == ui::View::Change::Display && canvas.display->needsDisplayWhole())
                ++wholeRedraws;
            canvas.display->clearNeedsDisplay();
        });
    }

    Pixel layerAt(int layer, int x, int y) const {
        return canvas.layer_bitmap[std::size_t(layer)][std::size_t(y) * 320 + std::size_t(x)];
    }
    Pixel displayAt(int x, int y) const {
        return canvas.display_bitmap[std::size_t(y) * 320 + std::size_t(x)];
    }
    std::vector<StrokeKey> keys() const {
        std::vector<StrokeKey> out;
        for (const auto& entry : canvas.strokes_history) out.push_back(entry.first);
        return out;
    }
    void returned(std::initializer_list<KVStroke> strokes) {
        for (const KVStroke& s : strokes) canvas.sync_agent.returned_strokes.push_back(s);
    }
    bool settle() {
        return foundation::RunLoop::main().runUntil(
            [] { return foundation::RunLoop::main().isQuiet(); }, 5s);
    }
};

TEST_F(HistoryTest, RedrawRebuildsTheLayersInKeyOrder) {
    canvas.redrawStrokes(canvas.layerBitmaps());
    EXPECT_EQ(layerAt(0, 40, 40), gfx::kOpaqueWhite);
    EXPECT_EQ(layerAt(2, 40, 40), gfx::kOpaqueBlack);
    EXPECT_EQ(displayAt(40, 40), gfx::kOpaqueWhite);

    // Red under green on layer 0 by key, whatever the order of insertion; a stroke on a layer
    // that does not exist stays in the history and is not drawn.
    canvas.strokes_history[{7, 1}] = lineOf("b", 1, 7, 0, 40, 0xFF00FF00u);
    canvas.strokes_history[{5, 2}] = lineOf("a", 2, 5, 0, 40, 0xFFFF0000u);
    canvas.strokes_history[{6, 3}] = lineOf("a", 3, 6, 7, 80);
    canvas.setLayerIndex(1);
    canvas.redrawStrokes(canvas.layerBitmaps());
    EXPECT_EQ(layerAt(0, 40, 40), gfx::makePixel(255, 0, 255, 0));
    EXPECT_EQ(displayAt(40, 40), gfx::makePixel(255, 0, 255, 0));
    EXPECT_EQ(displayAt(40, 80), gfx::kOpaqueWhite);
    EXPECT_EQ(canvas.strokes_history.size(), 3u);
    EXPECT_EQ(canvas.prev_bitmap[40 * 320 + 40], layerAt(1, 40, 40));
    EXPECT_EQ(wholeRedraws, 2);
}

TEST_F(HistoryTest, UndoRemovesTheUsersOwnStrokeWithTheGreatestKey) {
    canvas.strokes_history[{5, 1}] = lineOf("me@1", 1, 5, 0, 40);
    canvas.strokes_history[{6, 2}] = lineOf("other@1", 2, 6, 0, 50);
    canvas.strokes_history[{Init, 3}] = lineOf("me@1", 3, 0, 0, 60);
    canvas.strokes_history[{Init, 4}] = lineOf("me@1", 4, 0, 0, 70);
    canvas.redrawStrokes(canvas.layerBitmaps());
    ASSERT_NE(layerAt(0, 40, 70), gfx::kOpaqueWhite);

    for (int i = 0; i < 4; ++i) canvas.undoOneStroke(nullptr);
    // Newest unreturned first, then the returned one; the other user's stroke is never taken.
    EXPECT_EQ(keys(), std::vector<StrokeKey>{StrokeKey(6, 2)});
    const std::vector<std::string>& sent = canvas.sync_agent.queued_commands;
    ASSERT_EQ(sent.size(), 3u);
    const int order[] = {4, 3, 1};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const KVStroke deleted(sent[i]);
        EXPECT_EQ(sent[i].rfind("c@1: delete: ", 0), 0u) << sent[i];
        EXPECT_EQ(deleted.client_time, order[i]);
        EXPECT_TRUE(deleted.points_x.empty()) << "a delete carries no points";
    }
    EXPECT_EQ(layerAt(0, 40, 70), gfx::kOpaqueWhite);
    EXPECT_NE(layerAt(0, 40, 50), gfx::kOpaqueWhite);
    EXPECT_EQ(wholeRedraws, 4);
}

// The user's own stroke coming back is drawn again as a redraw draws it (its layer only); a
// reply draws once whatever it holds; a stroke already held as it is changes nothing.
TEST_F(HistoryTest, AMergeDrawsOnceAndOnlyWhatChanged) {
    canvas.strokes_history[{Init, 10}] = lineOf("me@1", 10, 0, 0, 40);
    returned({lineOf("me@1", 10, 500, 0, 40)});
    canvas.get_response(nullptr);
    EXPECT_EQ(keys(), std::vector<StrokeKey>{StrokeKey(500, 10)});
    EXPECT_EQ(canvas.strokes_history.at({500, 10}).server_time, 500);
    EXPECT_TRUE(canvas.sync_agent.returned_strokes.empty());
    EXPECT_EQ(wholeRedraws, 1);
    EXPECT_NE(layerAt(0, 40, 40), gfx::kOpaqueWhite);

    // Three strokes, one of them another user's; two share a key, so the second stays.
    returned({lineOf("me@1", 11, 600, 0, 50), lineOf("other@2", 12, 601, 1, 60),
              lineOf("me@1", 11, 600, 0, 70)});
    canvas.get_response(nullptr);
    EXPECT_EQ(keys(), (std::vector<StrokeKey>{{500, 10}, {600, 11}, {601, 12}}));
    EXPECT_EQ(canvas.strokes_history.at({600, 11}).points_y[0], 70);
    EXPECT_EQ(wholeRedraws, 2);
    EXPECT_NE(layerAt(1, 40, 60), gfx::kOpaqueWhite);
    EXPECT_NE(layerAt(0, 40, 70), gfx::kOpaqueWhite);
    EXPECT_EQ(layerAt(0, 40, 50), gfx::kOpaqueWhite) << "the replaced stroke is gone";

    // Nothing waiting, or only strokes held as they are: nothing changes.
    canvas.get_response(nullptr);
    returned({lineOf("other@2", 12, 601, 1, 60), lineOf("me@1", 10, 500, 0, 40)});
    const Pixel before = displayAt(40, 60);
    canvas.get_response(nullptr);
    EXPECT_EQ(wholeRedraws, 2);
    EXPECT_EQ(displayAt(40, 60), before);
    EXPECT_EQ(keys(), (std::vector<StrokeKey>{{500, 10}, {600, 11}, {601, 12}}));

    // Another painter's live stroke is drawn on top: only its rectangle is shown anew.
    returned({lineOf("other@2", 13, 700, 2, 90, 0xFFFFFFFFu)});
    canvas.get_response(nullptr);
    EXPECT_EQ(wholeRedraws, 2);
    EXPECT_NE(layerAt(2, 40, 90), gfx::kOpaqueBlack);
}

TEST_F(HistoryTest, AReloadFetchesTheCanvasAndLeavesWaitingStrokesForTheNextMerge) {
    const std::string fetched = "c@1: append: " + lineOf("other@2", 21, 900, 0, 40).toString() +
                                "\nc@1: append: " + lineOf("me@1", 22, 901, 0, 50).toString() +
                                "\n";
    server.script({HttpReply{200, fetched}});
    canvas.strokes_history[{5, 1}] = lineOf("gone@1", 1, 5, 0, 60);
    returned({lineOf("other@2", 20, 899, 2, 70)});
    canvas.sync_agent.canvas_should_be_refreshed = true;

    // The fetch runs in the background: until it answers, the history stays.
    canvas.get_response(nullptr);
    EXPECT_TRUE(canvas.sync_agent.fetching());
    EXPECT_EQ(keys(), std::vector<StrokeKey>{StrokeKey(5, 1)});
    EXPECT_EQ(wholeRedraws, 0);

    // The notification of the fetch's reply brings everything in, the strokes that waited too,
    // in one redraw.
    ASSERT_TRUE(settle());
    EXPECT_FALSE(canvas.sync_agent.canvas_should_be_refreshed);
    ASSERT_EQ(server.bodies(), std::vector<std::string>{"c@1: get_strokes: "});
    EXPECT_EQ(keys(), (std::vector<StrokeKey>{{899, 20}, {900, 21}, {901, 22}}));
    EXPECT_EQ(wholeRedraws, 1);
}

// A reload's fetch that fails leaves the history and the picture as they were and is tried
// again; the one that answers replaces the history, keeping the strokes not yet returned, and
// its merge redraws even when every fetched stroke is the user's own.
TEST_F(HistoryTest, AReloadReplacesTheHistoryOnlyWithAFetchThatAnswered) {
    server.script({HttpReply{503, "down\n"},
                   HttpReply{200, "c@1: append: " + lineOf("me@1", 22, 901, 0, 50).toString()}});
    canvas.strokes_history[{5, 1}] = lineOf("gone@1", 1, 5, 0, 60);
    canvas.strokes_history[{Init, 23}] = lineOf("me@1", 23, 0, 0, 70);
    canvas.redrawStrokes(canvas.layerBitmaps());
    canvas.sync_agent.canvas_should_be_refreshed = true;

    canvas.get_response(nullptr);
    ASSERT_TRUE(
        foundation::RunLoop::main().runUntil([&] { return !canvas.sync_agent.fetching(); }, 5s));
    EXPECT_EQ(keys(), (std::vector<StrokeKey>{{5, 1}, {Init, 23}}));
    EXPECT_TRUE(canvas.sync_agent.canvas_should_be_refreshed);
    EXPECT_TRUE(canvas.sync_agent.reloadWaiting());
    canvas.get_response(nullptr);
    EXPECT_EQ(server.requestCount(), 1u) << "a failed reload waits for its retry";

    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return keys().size() == 2 && keys()[0] == StrokeKey(901, 22); }, 5s));
    EXPECT_EQ(keys(), (std::vector<StrokeKey>{{901, 22}, {Init, 23}}));
    EXPECT_FALSE(canvas.sync_agent.canvas_should_be_refreshed);
    EXPECT_EQ(layerAt(0, 40, 60), gfx::kOpaqueWhite) << "the deleted stroke left the picture";
    EXPECT_NE(layerAt(0, 40, 50), gfx::kOpaqueWhite);
}

// After a crash the queue, written through, is newer than the saved history: what it still
// sends is put back, what it deletes leaves, and the canvas is fetched again.
TEST_F(HistoryTest, AStateLeftByACrashFollowsTheQueueAndIsWrittenThrough) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvaro-crash-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string file = (dir / "defaults.sqlite3").string();
    {
        foundation::UserDefaults store(file);
        store.setObject_forKey(std::string("c@1"), "CanvasID");
        store.setObject_forKey(std::string("me@1"), "UserID");
        store.setObject_forKey(
            foundation::UserDefaults::Array{lineOf("me@1", 3, 30, 0, 40).toString(),
                                            lineOf("me@1", 4, 40, 0, 50).toString()},
            "StrokesHistory");
        store.setObject_forKey(
            foundation::UserDefaults::Array{
                "c@1: append: " + lineOf("me@1", 8, 0, 0, 60).toString(),
                "c@1: delete: " + lineOf("me@1", 3, 30, 0, 40).toString(),
                "other@1: append: " + lineOf("me@1", 9, 0, 0, 70).toString()},
            "QueuedCommands");
        store.setObject_forKey(std::string("0"), "CleanExit");
        store.synchronize();
    }
    auto restored = makeCanvas();
    foundation::UserDefaults store(file);
    restored->loadDefaults(store);
    std::vector<StrokeKey> restoredKeys;
    for (const auto& entry : restored->strokes_history) restoredKeys.push_back(entry.first);
    EXPECT_EQ(restoredKeys, (std::vector<StrokeKey>{{40, 4}, {Init, 8}}));
    EXPECT_TRUE(restored->sync_agent.canvas_should_be_refreshed);

    restored->writeThroughTo(&store);
    restored->sync_agent.dequeue_command();
    restored->setNickname("lemon");
    {
        foundation::UserDefaults reader(file);
        EXPECT_EQ(reader.arrayForKey("QueuedCommands")->size(), 2u);
        EXPECT_EQ(reader.stringForKey("UserNickname"), "lemon");
        EXPECT_EQ(reader.stringForKey("CleanExit"), "0");
    }
    restored->writeThroughTo(nullptr);
    std::filesystem::remove_all(dir);
}

TEST_F(HistoryTest, IdentifiersAreComposedInGMTWhenNeeded) {
    const char* oldTZ = std::getenv("TZ");
    const std::string saved = oldTZ ? oldTZ : "";
    setenv("TZ", "Pacific/Auckland", 1);
    tzset();
    canvas.user_id.clear();
    canvas.canvas_id.clear();
    canvas.user_nickname = "kiwi";
    const std::string user = canvas.userID();
    EXPECT_TRUE(std::regex_match(user, std::regex("kiwi@[0-9]{17}"))) << user;
    clock.set(1268645285.1215);  // 09:28:05.121, and a half millisecond
    EXPECT_EQ(canvas.userID(), user);
    EXPECT_EQ(canvas.canvasID(), "kiwi@20100315092805121");

    canvas.setNickname("kiwi");
    EXPECT_EQ(canvas.userID(), user);
    canvas.setNickname("");
    EXPECT_TRUE(std::regex_match(canvas.userID(), std::regex("@[0-9]{17}"))) << canvas.user_id;
    EXPECT_EQ(canvas.canvasID(), "kiwi@20100315092805121");
    if (oldTZ)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The canvas stays as it was until the fetch of the new one has answered, then switches and
// draws once.
TEST_F(HistoryTest, ANewCanvasIsComposedAndFetchedAtOnce) {
    server.script({HttpReply{200, "kiwi@20100315092805120: append: " +
                                      lineOf("other@2", 5, 50, 0, 40).toString() + "\n"}});
    canvas.strokes_history[{5, 1}] = lineOf("me@1", 1, 5, 0, 60);
    canvas.user_nickname = "kiwi";
    const std::string before = canvas.canvas_id;
    std::optional<bool> opened;
    canvas.setCanvasID("", [&](bool ok) { opened = ok; });
    EXPECT_EQ(canvas.canvas_id, before);
    EXPECT_EQ(keys(), std::vector<StrokeKey>{StrokeKey(5, 1)});
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return opened.has_value(); }, 5s));
    EXPECT_TRUE(*opened);
    EXPECT_EQ(canvas.canvas_id, "kiwi@20100315092805120");
    EXPECT_EQ(server.bodies(), std::vector<std::string>{"kiwi@20100315092805120: get_strokes: "});
    // The fetch names the user it is for: a new user id, made for this canvas.
    EXPECT_TRUE(std::regex_match(canvas.user_id, std::regex("kiwi@[0-9]{17}"))) << canvas.user_id;
    EXPECT_NE(canvas.user_id, "me@1");
    EXPECT_EQ(server.requests()[0].header("Kelvaro-User"), canvas.user_id);
    EXPECT_EQ(info.text(), "1 Normal \u00b7 kiwi " +
                               KelvaroViewController::describeCanvasID(canvas.canvas_id).second);
    EXPECT_EQ(keys(), std::vector<StrokeKey>{StrokeKey(50, 5)}) << "merged in the same step";
    EXPECT_EQ(wholeRedraws, 1);
    EXPECT_NE(layerAt(0, 40, 40), gfx::kOpaqueWhite);
    EXPECT_EQ(layerAt(0, 40, 60), gfx::kOpaqueWhite) << "the old canvas's stroke is gone";
}

// An open that fails, or is cancelled, leaves the canvas as it was.
TEST_F(HistoryTest, AnOpenThatFailsOrIsCancelledLeavesTheCanvasAsItWas) {
    server.script({HttpReply{503, "down\n"}, HttpReply{200, ""}});
    canvas.strokes_history[{5, 1}] = lineOf("me@1", 1, 5, 0, 60);
    const std::string before = canvas.canvas_id, user = canvas.user_id;
    std::optional<bool> opened;
    canvas.setCanvasID("other@1", [&](bool ok) { opened = ok; });
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return opened.has_value(); }, 5s));
    EXPECT_FALSE(*opened);
    canvas.setCanvasID("other@1", [&](bool) { ADD_FAILURE() << "told after its cancel"; });
    canvas.sync_agent.cancelFetch();
    foundation::RunLoop::main().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(canvas.canvas_id, before);
    EXPECT_EQ(canvas.user_id, user);
    EXPECT_EQ(keys(), std::vector<StrokeKey>{StrokeKey(5, 1)});
}

TEST_F(HistoryTest, SavedStateComesBackFromTheStoreFile) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvaro-history-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        foundation::UserDefaults empty(dir / "defaults.sqlite3");
        canvas.loadDefaults(empty);
        EXPECT_EQ(canvas.user_nickname, "");
        EXPECT_EQ(canvas.canvas_id, "c@1");
        EXPECT_TRUE(canvas.strokes_history.empty());
        EXPECT_TRUE(canvas.sync_agent.queued_commands.empty());
        EXPECT_EQ(search.text(), "");
    }
    canvas.user_nickname = "kiwi";
    search.setText("lemon tree");
    canvas.strokes_history[{Init, 7}] = lineOf("me@1", 7, 0, 0, 40);
    canvas.strokes_history[{70, 6}] = lineOf("other@1", 6, 70, 1, 50);
    canvas.sync_agent.queued_commands = {"old@1: append:  client_time:7",
                                         "old@1: delete:  client_time:3"};
    {
        foundation::UserDefaults store(dir / "defaults.sqlite3");
        canvas.saveDefaults(store);
    }
    auto restored = makeCanvas();
    ui::SearchBar restoredSearch;
    restored->search_bar = &restoredSearch;
    {
        foundation::UserDefaults store(dir / "defaults.sqlite3");
        restored->loadDefaults(store);
    }
    EXPECT_EQ(restored->user_nickname, "kiwi");
    EXPECT_EQ(restored->canvas_id, "c@1");
    EXPECT_EQ(restored->user_id, canvas.user_id) << "the user id is kept across a restart";
    EXPECT_EQ(restoredSearch.text(), "lemon tree");
    EXPECT_EQ(restored->sync_agent.queued_commands, canvas.sync_agent.queued_commands);
    // The stroke the server had not returned comes back under its provisional key.
    std::vector<StrokeKey> restoredKeys;
    for (const auto& entry : restored->strokes_history) restoredKeys.push_back(entry.first);
    EXPECT_EQ(restoredKeys, (std::vector<StrokeKey>{{70, 6}, {Init, 7}}));
    EXPECT_TRUE(
        restored->strokes_history.at({Init, 7}).sameRecordAs(canvas.strokes_history.at({Init, 7})));
    std::filesystem::remove_all(dir);
}

TEST_F(HistoryTest, TheEyedropperTakesTheColourUnderTheFinger) {
    mode.setSelectedSegmentIndex(1);
    // Bytes A, R, G, B in memory: alpha 0xC8, red 0x12, green 0x34, blue 0x56.
    canvas.display_bitmap[25 * 320 + 50] = gfx::makePixel(0xC8, 0x12, 0x34, 0x56);
    canvas.display_bitmap[200 * 320 + 100] = 0;
    canvas.zoom_scale = 2.0f;
    canvas.shift_x = 10.0f;
    canvas.touchPressedAtX_y(111, 50);
    EXPECT_EQ(std::uint32_t(canvas.pen_properties.color), 0xFF123456u);
    EXPECT_FLOAT_EQ(spuit.backgroundColor().red, float(0x12 / 255.0));
    EXPECT_FLOAT_EQ(spuit.backgroundColor().blue, float(0x56 / 255.0));
    EXPECT_FLOAT_EQ(spuit.backgroundColor().alpha, 1.0f);
    EXPECT_FALSE(spuit.isHidden());
    EXPECT_EQ(spuit.center().x, 111.0f);
    EXPECT_EQ(spuit.center().y, 90.0f);  // above would leave the view: below the finger

    canvas.zoom_scale = 1.0f;
    canvas.shift_x = 0.0f;
    canvas.touchDraggedAtX_y(100, 200);
    EXPECT_EQ(std::uint32_t(canvas.pen_properties.color), 0xFF000000u);
    EXPECT_EQ(spuit.center().y, 160.0f);
    // Beside the picture nothing is read and nothing changes.
    canvas.touchDraggedAtX_y(-5, 200);
    canvas.touchDraggedAtX_y(100, 480);
    EXPECT_EQ(std::uint32_t(canvas.pen_properties.color), 0xFF000000u);
    EXPECT_EQ(spuit.center().x, 100.0f);

    // Near an edge the swatch stays whole inside the canvas view.
    const struct {
        int x, y;
        float cx, cy;
    } edges[] = {{100, 61, 100.0f, 21.0f},
                 {100, 59, 100.0f, 99.0f},
                 {3, 300, 20.0f, 260.0f},
                 {318, 300, 300.0f, 260.0f}};
    for (const auto& e : edges) {
        canvas.touchDraggedAtX_y(e.x, e.y);
        EXPECT_EQ(spuit.center().x, e.cx) << e.x << "," << e.y;
        EXPECT_EQ(spuit.center().y, e.cy) << e.x << "," << e.y;
    }

    canvas.touchReleasedAtX_y(0, 0);
    EXPECT_TRUE(spuit.isHidden());
    EXPECT_EQ(mode.selectedSegmentIndex(), 0);
    EXPECT_TRUE(canvas.strokes_history.empty());
}

TEST_F(HistoryTest, TheZoomSliderIsLogarithmicAboutThePivot) {
    const struct {
        float value, scale;
    } slider[] = {{0.0f, 1.0f}, {40.0f, float(std::exp(1.0))}, {-40.0f, float(std::exp(-1.0))}};
    for (const auto& c : slider) {
        zoom.setValue(c.value);
        canvas.changedProgressZoomSlider(&zoom);
        EXPECT_FLOAT_EQ(canvas.zoom_scale, c.scale) << c.value;
    }
    canvas.shift_x = 33.0f;
    canvas.last_x = 100;
    canvas.last_y = 50;
    canvas.setZoomScale(2.0f);
    EXPECT_EQ(canvas.shift_x, -100.0f);
    EXPECT_EQ(canvas.shift_y, -50.0f);
    EXPECT_EQ(canvas.transx(100.0f), 100.0f);
    EXPECT_EQ(canvas.transy(0.0f), 25.0f);
    // The display's transform, taken about its centre, shows display pixel u at 2·u + shift.
    const gfx::Point centre = canvas.display->center();
    const gfx::Point u{10.0f, 20.0f};
    const gfx::Point shown =
        gfx::apply(canvas.display->transform(), {u.x - centre.x, u.y - centre.y});
    EXPECT_FLOAT_EQ(shown.x + centre.x, 2.0f * 10.0f - 100.0f);
    EXPECT_FLOAT_EQ(shown.y + centre.y, 2.0f * 20.0f - 50.0f);

    mode.setSelectedSegmentIndex(2);
    canvas.setDrawMode(&mode);
    EXPECT_FALSE(zoom.isHidden());
    EXPECT_FLOAT_EQ(zoom.value(), float(std::log(2.0) * 40.0));
    mode.setSelectedSegmentIndex(1);
    canvas.setDrawMode(&mode);
    EXPECT_TRUE(zoom.isHidden());
}

// Merges of every kind (other painters' strokes on top and late, the user's own strokes coming
// back under the server's time, replies that repeat a stroke, undos) leave the layers and the
// display exactly as a full redraw of the history would.
TEST_F(HistoryTest, EveryMergeShowsThePictureOfAFullRedraw) {
    std::mt19937 rng(404);
    const auto pick = [&](int n) { return int(rng() % std::uint32_t(n)); };
    for (const auto& [key, s] : testsupport::randomHistory(40, 200))
        canvas.strokes_history[key] = s;
    canvas.redrawStrokes(canvas.layerBitmaps());
    std::int64_t serverTime = 200000, clientTime = 10000;
    std::vector<KVStroke> waiting;  // painted here, not returned yet
    for (int round = 0; round < 30; ++round) {
        const int kind = pick(5);
        if (kind == 0) {  // painted here: drawn on top, then filed under the provisional key
            KVStroke s = testsupport::randomStroke(rng);
            s.user_name = canvas.userID(), s.server_time = 0, s.client_time = ++clientTime;
            s.layer = pick(3);
            canvas.drawStroke_with(canvas.layer_bitmap[std::size_t(s.layer)].get(), s);
            canvas.composeAllLayers_to_inRect(canvas.layers(), canvas.display_bitmap.get(),
                                              {0.0f, 0.0f, 320.0f, 480.0f});
            canvas.strokes_history[{Init, s.client_time}] = s;
            waiting.push_back(s);
        } else if (kind == 1 && !waiting.empty()) {  // back from the server
            KVStroke s = waiting[std::size_t(pick(int(waiting.size())))];
            waiting.erase(std::find_if(waiting.begin(), waiting.end(), [&](const KVStroke& w) {
                return w.client_time == s.client_time;
            }));
            s.server_time = ++serverTime;
            returned({s});
        } else if (kind == 2) {  // another painter's, late or live
            KVStroke s = testsupport::randomStroke(rng);
            s.user_name = "other@2";
            s.server_time = pick(2) == 0 ? ++serverTime : 1 + pick(100000);
            returned({s});
            if (pick(3) == 0) returned({s});                        // the same reply line twice
        } else if (kind == 3 && !canvas.strokes_history.empty()) {  // a stored stroke again
            returned(
                {std::next(canvas.strokes_history.begin(), pick(int(canvas.strokes_history.size())))
                     ->second});
        } else {
            canvas.undoOneStroke(nullptr);
            waiting.clear();
            for (const auto& [key, s] : canvas.strokes_history)
                if (key.first == Init) waiting.push_back(s);
        }
        canvas.get_response(nullptr);
        const StrokePicture full(canvas.strokes_history);
        for (std::size_t l = 0; l < 3; ++l)
            ASSERT_TRUE(std::equal(full.layers()[l], full.layers()[l] + 320 * 480,
                                   canvas.layer_bitmap[l].get()))
                << "round " << round << " kind " << kind << " layer " << l;
        ASSERT_TRUE(
            std::equal(full.display(), full.display() + 320 * 480, canvas.display_bitmap.get()))
            << "round " << round << " kind " << kind;
    }
}

// The saved picture is shown at launch only when it shows the history loaded; a history that
// differs in anything, a store left by a crash or a picture of the wrong size is redrawn. A
// marked pixel tells which happened: only the saved layers hold it.
TEST_F(HistoryTest, ALaunchShowsTheSavedLayersOnlyWhenTheyShowTheHistory) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvaro-picture-" + std::to_string(::getpid()));
    const Pixel kMark = gfx::makePixel(255, 1, 2, 3);
    struct Case {
        const char* name;
        std::function<void(foundation::UserDefaults&)> change;
        bool savedShown;
        bool pending = false;  // a stroke painted here and not returned is in the history
    } cases[] = {
        {"unchanged", [](foundation::UserDefaults&) {}, true},
        // Painted segment by segment, such a stroke is not drawn as a redraw draws it.
        {"a stroke not returned yet", [](foundation::UserDefaults&) {}, false, true},
        {"a stroke less",
         [](foundation::UserDefaults& store) {
             auto texts = *store.arrayForKey("StrokesHistory");
             texts.erase(texts.begin() + 3);
             store.setObject_forKey(texts, "StrokesHistory");
         },
         false},
        {"a point moved",
         [](foundation::UserDefaults& store) {
             auto texts = *store.arrayForKey("StrokesHistory");
             KVStroke s(texts[5]);
             s.points_x[0] += 1;
             texts[5] = s.toString();
             store.setObject_forKey(texts, "StrokesHistory");
         },
         false},
        // The crash's queue holds a stroke the saved history lacks.
        {"after a crash",
         [](foundation::UserDefaults& store) {
             store.setObject_forKey(std::string("0"), "CleanExit");
             store.setObject_forKey(
                 foundation::UserDefaults::Array{"c@1: append: " +
                                                 lineOf("me@1", 9, 0, 0, 30).toString()},
                 "QueuedCommands");
         },
         false},
        {"after a crash, nothing queued",
         [](foundation::UserDefaults& store) {
             store.setObject_forKey(std::string("0"), "CleanExit");
         },
         true},
        {"short layers",
         [](foundation::UserDefaults& store) {
             std::string pixels = *store.stringForKey("SavedLayers");
             pixels.pop_back();
             store.setObject_forKey(pixels, "SavedLayers");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        canvas.strokes_history.clear();
        for (const auto& [key, s] : testsupport::randomHistory(77, 80))
            if (key.first != Init) canvas.strokes_history[key] = s;
        if (c.pending) canvas.strokes_history[{Init, 9}] = lineOf("me@1", 9, 0, 1, 30);
        canvas.redrawStrokes(canvas.layerBitmaps());
        {
            foundation::UserDefaults store(dir / "defaults.sqlite3");
            canvas.saveDefaults(store);
            // The mark, in the saved layer 0 only.
            std::string pixels = *store.stringForKey("SavedLayers");
            ASSERT_EQ(pixels.size(), c.pending ? 0u : 3u * 320 * 480 * sizeof(Pixel));
            if (!c.pending) std::memcpy(pixels.data(), &kMark, sizeof kMark);
            store.setObject_forKey(pixels, "SavedLayers");
            c.change(store);
            ASSERT_TRUE(store.synchronize());
        }
        auto restored = makeCanvas();
        {
            foundation::UserDefaults store(dir / "defaults.sqlite3");
            restored->loadDefaults(store);
        }
        restored->showHistory();
        const StrokePicture full(restored->strokes_history);
        EXPECT_EQ(restored->layer_bitmap[0][0] == kMark, c.savedShown);
        for (std::size_t l = 0; l < 3; ++l)
            EXPECT_TRUE(std::equal(full.layers()[l] + 1, full.layers()[l] + 320 * 480,
                                   restored->layer_bitmap[l].get() + 1))
                << "layer " << l;
        EXPECT_TRUE(std::equal(full.display() + 1, full.display() + 320 * 480,
                               restored->display_bitmap.get() + 1));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
