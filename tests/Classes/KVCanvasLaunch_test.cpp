// The launch's load: the saved layers shown before the saved history is read, the history read
// at the run loop's turn after the first frame or by the first thing that needs it, strokes
// painted meanwhile kept over it, and the cases where the layers cannot be trusted without reading
// it first.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/render/StrokePicture.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/SegmentedControl.h"
#include "tests/Classes/RecordingPainter.h"
#include "tests/Classes/render/RandomHistory.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using gfx::Pixel;

constexpr std::int64_t Init = 315360000000000;
const Pixel kMark = gfx::makePixel(255, 1, 2, 3);

struct LaunchTest : ::testing::Test {
    testsupport::ScriptedHttpServer server;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvaro-launch-" + std::to_string(::getpid()));
    const std::filesystem::path file = dir / "defaults.sqlite3";
    ui::SegmentedControl mode{{"pen", "spuit", "zoom"}};
    StrokesHistory saved;

    // A profile saved by a canvas showing a history of returned strokes, its saved layer 0
    // marked at pixel 0 so that a test can tell the saved layers from a redraw.
    LaunchTest() {
        foundation::setSettings({server.url(), {}});
        std::filesystem::remove_all(dir);
        for (const auto& [key, s] : testsupport::randomHistory(31, 120))
            if (key.first != Init) saved[key] = s;
        KVCanvas canvas;
        canvas.user_id = "me@1";
        canvas.canvas_id = "c@1";
        canvas.strokes_history = saved;
        canvas.redrawStrokes(canvas.layerBitmaps());
        foundation::UserDefaults store(file);
        canvas.saveDefaults(store);
        std::string pixels = *store.stringForKey("SavedLayers");
        std::memcpy(pixels.data(), &kMark, sizeof kMark);
        store.setObject_forKey(pixels, "SavedLayers");
        EXPECT_TRUE(store.synchronize());
    }
    ~LaunchTest() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<KVCanvas> launched(foundation::UserDefaults& store) {
        auto canvas = std::make_unique<KVCanvas>();
        canvas->draw_mode_button = &mode;
        canvas->display->setChangeHook(
            [&c = *canvas](ui::View&, ui::View::Change) { c.display->clearNeedsDisplay(); });
        canvas->loadDefaultsHistoryLater(store);
        canvas->showHistory();
        return canvas;
    }
    static void turnTheLoop() { foundation::RunLoop::main().runOnce(std::chrono::milliseconds(0)); }
    static void drawAndTurnTheLoop(KVCanvas& canvas) {
        RecordingPainter painter;
        canvas.display->drawRect(canvas.display->bounds(), painter);
        turnTheLoop();
    }

    // The canvas shows exactly the picture of the history it holds (pixel 0 of layer 0 aside).
    static void expectShowsItsHistory(const KVCanvas& canvas) {
        const StrokePicture full(canvas.strokes_history, 1, nullptr);
        for (std::size_t l = 0; l < 3; ++l)
            EXPECT_TRUE(std::equal(full.layers()[l] + 1, full.layers()[l] + 320 * 480,
                                   canvas.layer_bitmap[l].get() + 1))
                << "layer " << l;
        EXPECT_TRUE(std::equal(full.display() + 1, full.display() + 320 * 480,
                               canvas.display_bitmap.get() + 1));
    }
};

TEST_F(LaunchTest, TheSavedLayersAreDrawnBeforeTheHistoryIsRead) {
    foundation::UserDefaults store(file);
    auto canvas = launched(store);
    EXPECT_EQ(canvas->layer_bitmap[0][0], kMark);
    EXPECT_TRUE(canvas->strokes_history.empty());
    EXPECT_EQ(canvas->strokeCount(), saved.size());
    EXPECT_EQ(canvas->canvas_id, "c@1");
    // Not before the first frame is drawn.
    turnTheLoop();
    EXPECT_TRUE(canvas->strokes_history.empty());
    RecordingPainter painter;
    canvas->display->drawRect(canvas->display->bounds(), painter);
    ASSERT_EQ(painter.images.size(), 1u);
    EXPECT_EQ(painter.images[0].image.first[0], kMark);
    EXPECT_TRUE(canvas->strokes_history.empty());
    turnTheLoop();
    ASSERT_EQ(canvas->strokes_history.size(), saved.size());
    for (const auto& [key, s] : saved) EXPECT_TRUE(canvas->strokes_history.at(key).sameRecordAs(s));
    EXPECT_EQ(canvas->strokeCount(), saved.size());
    EXPECT_EQ(canvas->layer_bitmap[0][0], kMark) << "the read redrew the layers";
    expectShowsItsHistory(*canvas);
}

// Whatever needs the history first reads it: a stroke painted before the read is filed over
// it and stays on the layers as painted; a merge of returned strokes merges into the whole
// history; a save writes the whole history.
TEST_F(LaunchTest, WhatNeedsTheHistoryBeforeTheLoopTurnsReadsItFirst) {
    struct Case {
        const char* name;
        std::function<void(KVCanvas&)> act;
        std::size_t added;
    } cases[] = {
        {"a stroke painted",
         [](KVCanvas& c) {
             c.setLayerIndex(1);
             c.touchPressedAtX_y(40, 50);
             c.touchDraggedAtX_y(90, 80);
             c.touchDraggedAtX_y(120, 60);
             c.touchReleasedAtX_y(120, 60);
         },
         1},
        {"a merge",
         [](KVCanvas& c) {
             std::mt19937 rng(5);
             KVStroke s = testsupport::randomStroke(rng);
             s.server_time = 9'000'000, s.client_time = 9'000'000, s.layer = 2;
             s.user_name = "other@1";
             c.sync_agent.returned_strokes.push_back(s);
             c.get_response(nullptr);
         },
         1},
        {"a save",
         [this](KVCanvas& c) {
             foundation::UserDefaults other(dir / "other.sqlite3");
             c.saveDefaults(other);
             EXPECT_EQ(other.arrayForKey("StrokesHistory")->size(), saved.size());
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::UserDefaults store(file);
        auto canvas = launched(store);
        ASSERT_TRUE(canvas->strokes_history.empty());
        c.act(*canvas);
        EXPECT_EQ(canvas->strokes_history.size(), saved.size() + c.added);
        for (const auto& [key, s] : saved)
            EXPECT_TRUE(canvas->strokes_history.at(key).sameRecordAs(s));
        EXPECT_EQ(canvas->layer_bitmap[0][0], kMark) << "the layers were redrawn";
        expectShowsItsHistory(*canvas);
        turnTheLoop();
        EXPECT_EQ(canvas->strokes_history.size(), saved.size() + c.added);
    }
}

// The saved layers are only taken unread when the store says they show its history; otherwise
// the history is read at once (or, when it turns out another length, the layers are redrawn).
TEST_F(LaunchTest, LayersThatMayNotShowTheHistoryAreNotTakenUnread) {
    struct Case {
        const char* name;
        std::function<void(foundation::UserDefaults&)> change;
        bool readAtOnce;
        bool savedShown;
    } cases[] = {
        {"a profile without the history's fingerprint",
         [](foundation::UserDefaults& s) {
             s.setObject_forKey(std::string(), "StrokesHistoryFingerprint");
         },
         true, true},
        // Another version wrote a history of its own and its picture's fingerprint.
        {"a history written without the fingerprint",
         [](foundation::UserDefaults& s) {
             auto texts = *s.arrayForKey("StrokesHistory");
             texts.pop_back();
             s.setObject_forKey(texts, "StrokesHistory");
             s.setObject_forKey(std::string(), "SavedLayersHistory");
         },
         true, false},
        {"after a crash",
         [](foundation::UserDefaults& s) { s.setObject_forKey(std::string("0"), "CleanExit"); },
         true, true},
        {"a history of another length",
         [](foundation::UserDefaults& s) {
             auto texts = *s.arrayForKey("StrokesHistory");
             texts.erase(texts.begin() + 7);
             s.setObject_forKey(texts, "StrokesHistory");
         },
         false, false},
        {"layers at another scale",
         [](foundation::UserDefaults& s) {
             s.setObject_forKey(std::string("2"), "SavedLayersScale");
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t held = 0;
        {
            foundation::UserDefaults store(file);
            c.change(store);
            held = store.arrayForKey("StrokesHistory")->size();
            ASSERT_TRUE(store.synchronize());
        }
        foundation::UserDefaults store(file);
        auto canvas = launched(store);
        EXPECT_EQ(canvas->strokes_history.size(), c.readAtOnce ? held : 0u);
        drawAndTurnTheLoop(*canvas);
        EXPECT_EQ(canvas->strokes_history.size(), held);
        EXPECT_EQ(canvas->layer_bitmap[0][0] == kMark, c.savedShown);
        expectShowsItsHistory(*canvas);
        // Back to the profile as saved, for the next case.
        canvas->strokes_history = saved;
        canvas->redrawStrokes(canvas->layerBitmaps());
        canvas->saveDefaults(store);
        std::string pixels = *store.stringForKey("SavedLayers");
        std::memcpy(pixels.data(), &kMark, sizeof kMark);
        store.setObject_forKey(pixels, "SavedLayers");
        ASSERT_TRUE(store.synchronize());
    }
}

// A canvas that ends before the loop turns saves without reading the history, which its store
// keeps, and leaves no read behind; a canvas whose history is kept to the process's end is
// left empty, the history still reachable (the leak checker of the test build says so at exit).
TEST_F(LaunchTest, NothingIsLostOrLeftBehindByACanvasThatEnds) {
    {
        foundation::UserDefaults store(file);
        auto canvas = launched(store);
        RecordingPainter painter;
        canvas->display->drawRect(canvas->display->bounds(), painter);
        canvas->saveDefaults(store);
        EXPECT_TRUE(canvas->strokes_history.empty());
        EXPECT_EQ(store.arrayForKey("StrokesHistory")->size(), saved.size());
        EXPECT_EQ(store.stringSizeForKey("SavedLayers"), 3u * 320 * 480 * sizeof(Pixel));
    }
    turnTheLoop();
    foundation::UserDefaults store(file);
    auto canvas = launched(store);
    drawAndTurnTheLoop(*canvas);
    EXPECT_EQ(canvas->strokes_history.size(), saved.size());
    canvas->keepHistoryToProcessEnd();
    EXPECT_TRUE(canvas->strokes_history.empty());
    EXPECT_EQ(canvas->strokeCount(), 0u);
}

}  // namespace
