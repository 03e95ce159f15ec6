// The canvas at a backing scale: its bitmaps are the picture of the history at s pixels a point,
// a stroke painted there is its replay at s, the display and the eyedropper read them as the
// painter sees them, and a change of scale draws again (from saved layers of that scale).
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/render/StrokePicture.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/SegmentedControl.h"
#include "tests/Classes/RecordingPainter.h"
#include "tests/Classes/render/RandomHistory.h"

namespace {

using gfx::Pixel;

std::vector<Pixel> copyOf(const Pixel* b, std::size_t n) {
    return {b, b + n};
}

// The history with `painting` on top, drawn by a renderer of its own at scale s.
std::array<std::vector<Pixel>, 3> replayed(const StrokesHistory& history, const KVStroke* painting,
                                           int s) {
    const StrokeRenderer renderer(320, 480, float(s));
    std::array<gfx::PixelArray, 3> bitmaps;
    for (auto& b : bitmaps) b = gfx::allocatePixels(renderer.pixelCount());
    const StrokeRenderer::Layers layers{bitmaps[0].get(), bitmaps[1].get(), bitmaps[2].get()};
    renderer.redraw(history, layers);
    if (painting != nullptr) renderer.drawOnLayer(*painting, layers);
    std::array<std::vector<Pixel>, 3> out;
    for (std::size_t l = 0; l < 3; ++l) out[l] = copyOf(bitmaps[l].get(), renderer.pixelCount());
    return out;
}

TEST(CanvasBacking, TheScaleIsTheSmallestWholeNumberAtOrAboveTheScreensPixelsAPoint) {
    const struct {
        double pixelsPerPoint;
        int scale;
    } cases[] = {{0.5, 1}, {1.0, 1},   {1.0000001, 1}, {1.47, 2}, {2.0, 2}, {2.01, 3},
                 {3.0, 3}, {3.375, 4}, {4.0, 4},       {9.0, 4},  {0.0, 1}, {-2.0, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(KVCanvas::backingScaleFor(c.pixelsPerPoint), c.scale) << c.pixelsPerPoint;
}

// At every scale the layers and the display are the server's picture of the same history at
// that scale, pixel for pixel; back at 1 they are what they always were.
TEST(CanvasBacking, TheLayersAreThePictureOfTheHistoryAtTheScale) {
    const StrokesHistory history = testsupport::randomHistory(2312, 120);
    KVCanvas canvas;
    canvas.strokes_history = history;
    canvas.redrawStrokes(canvas.layerBitmaps());
    const std::vector<Pixel> atOne = copyOf(canvas.display_bitmap.get(), 320 * 480);
    for (const int s : {2, 3, 4, 1}) {
        SCOPED_TRACE(s);
        canvas.setBackingScale(s);
        ASSERT_EQ(canvas.backingScale(), s);
        const StrokePicture picture(history, s);
        const std::size_t n = picture.renderer().pixelCount();
        ASSERT_EQ(n, std::size_t(320 * s) * std::size_t(480 * s));
        for (std::size_t l = 0; l < 3; ++l)
            ASSERT_EQ(copyOf(canvas.layer_bitmap[l].get(), n), copyOf(picture.layers()[l], n))
                << "layer " << l;
        ASSERT_EQ(copyOf(canvas.display_bitmap.get(), n), copyOf(picture.display(), n));
        EXPECT_EQ(canvas.display->width, 320 * s);
        EXPECT_EQ(canvas.display->scale, s);
    }
    EXPECT_EQ(copyOf(canvas.display_bitmap.get(), 320 * 480), atOne);
}

// A stroke painted at s is its replay at s, mid-stroke and after the lift, and a change of
// scale in the middle of a stroke goes on with the stroke so far, at the new scale.
TEST(CanvasBacking, AStrokePaintedAtTheScaleEqualsItsReplayAtTheScale) {
    std::mt19937 random(20261225);
    const auto uniform = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    foundation::FixedClock clock(1.8e9);
    const foundation::ScopedClock useClock(clock);
    KVCanvas canvas;
    for (const int s : {2, 3, 4}) {
        canvas.setBackingScale(s);
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE(testing::Message() << "scale " << s << " stroke " << k);
            clock.advance(1.0);
            canvas.setLayerIndex(std::uint32_t(uniform(0, 2)));
            canvas.pen_properties.width = uniform(1, 25);
            canvas.pen_properties.density = k % 3 == 0 ? 255 : uniform(0, 255);
            canvas.pen_properties.color =
                std::int32_t(0xFF000000u | std::uint32_t(uniform(0, 0xFFFFFF)));
            int x = uniform(-10, 330), y = uniform(-10, 490);
            KVStroke painting;
            painting.pen_properties = canvas.pen_properties;
            painting.layer = std::int32_t(canvas.layer_index);
            painting.points_x = {x};
            painting.points_y = {y};
            canvas.touchPressedAtX_y(x, y);
            const int points = k == 5 ? 1 : uniform(2, 40);
            for (int i = 1; i < points; ++i) {
                x += uniform(-12, 12);
                y += uniform(-12, 12);
                canvas.touchDraggedAtX_y(x, y);
                painting.points_x.push_back(x);
                painting.points_y.push_back(y);
                if (i == points / 2) {
                    const int now = canvas.backingScale();
                    const auto expected = replayed(canvas.strokes_history, &painting, now);
                    for (std::size_t l = 0; l < 3; ++l)
                        ASSERT_EQ(copyOf(canvas.layer_bitmap[l].get(), expected[l].size()),
                                  expected[l])
                            << "layer " << l << " mid-stroke";
                    // Half of the strokes go on at another scale.
                    if (k % 2 == 1) canvas.setBackingScale(now == 4 ? 2 : now + 1);
                }
            }
            canvas.touchReleasedAtX_y(x, y);
            const auto expected = replayed(canvas.strokes_history, nullptr, canvas.backingScale());
            for (std::size_t l = 0; l < 3; ++l)
                ASSERT_EQ(copyOf(canvas.layer_bitmap[l].get(), expected[l].size()), expected[l])
                    << "layer " << l;
            canvas.setBackingScale(s);
        }
    }
}

// The display copies the pixels that stand for an area into the points they cover; the
// eyedropper takes the display pixel under the touch at the scale, finer than a point.
TEST(CanvasBacking, TheDisplayAndTheEyedropperReadPixelsAtTheScale) {
    KVCanvas canvas;
    ui::SegmentedControl mode({"pen", "spuit", "zoom"});
    mode.setSelectedSegmentIndex(1);
    canvas.draw_mode_button = &mode;
    canvas.setBackingScale(2);
    KVCanvasDisplay& display = *canvas.display;
    RecordingPainter whole;
    display.drawRect(display.bounds(), whole);
    ASSERT_EQ(whole.images.size(), 1u);
    EXPECT_EQ(whole.images[0].image.width, 640);
    EXPECT_EQ(whole.images[0].image.height, 960);
    EXPECT_EQ(whole.images[0].rect, (gfx::Rect{0, 0, 320, 480}));
    RecordingPainter part;
    display.drawRect({10.5f, 20, 5, 300.5f}, part);
    ASSERT_EQ(part.images.size(), 1u);
    EXPECT_EQ(part.images[0].image.first, canvas.display_bitmap.get() + 40 * 640 + 21);
    EXPECT_EQ(part.images[0].image.width, 10);
    EXPECT_EQ(part.images[0].image.height, 601);
    EXPECT_EQ(part.images[0].rect, (gfx::Rect{10.5f, 20, 5, 300.5f}));

    // Zoomed 4× about the corner, a touch at (43, 83) is the canvas point (10.75, 20.75): the
    // second pixel each way of the point (10, 20) at scale 2.
    canvas.updateZoomScale_atPivotX_y(4.0f, 0.0f, 0.0f);
    canvas.display_bitmap[41 * 640 + 21] = gfx::makePixel(255, 200, 0, 0);
    canvas.touchPressedAtX_y(43, 83);
    EXPECT_EQ(canvas.pen_properties.color, std::int32_t(0xFFC80000u));
    canvas.touchPressedAtX_y(41, 81);
    EXPECT_EQ(canvas.pen_properties.color, -1);
}

// The saved layers keep the scale they were drawn at: a canvas at that scale shows them at
// launch or when it changes to it; at another scale it redraws, and its next save keeps the
// new scale. A marked pixel tells which happened: only the saved layers hold it.
TEST(CanvasBacking, SavedLayersAreShownOnlyAtTheScaleTheyWereDrawnAt) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvaro-backing-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const Pixel kMark = gfx::makePixel(255, 1, 2, 3);
    StrokesHistory history;
    for (const auto& [key, s] : testsupport::randomHistory(25, 60))
        if (s.server_time != 0) history[key] = s;
    {
        KVCanvas canvas;
        canvas.setBackingScale(2);
        canvas.strokes_history = history;
        canvas.redrawStrokes(canvas.layerBitmaps());
        foundation::UserDefaults store(dir / "defaults.sqlite3");
        canvas.saveDefaults(store);
        std::string pixels = *store.stringForKey("SavedLayers");
        ASSERT_EQ(pixels.size(), 3u * 640 * 960 * sizeof(Pixel));
        std::memcpy(pixels.data(), &kMark, sizeof kMark);
        store.setObject_forKey(pixels, "SavedLayers");
        ASSERT_TRUE(store.synchronize());
    }
    const auto marked = [](const KVCanvas& c) { return c.layer_bitmap[0][0] == kMark; };
    {
        // Launched at 2: the saved layers.
        KVCanvas canvas;
        canvas.setBackingScale(2);
        foundation::UserDefaults store(dir / "defaults.sqlite3");
        canvas.loadDefaults(store);
        canvas.showHistory();
        EXPECT_TRUE(marked(canvas));
    }
    {
        // Launched at 1, then moved to a screen of 2, then of 3: a redraw, the saved layers
        // of 2, a redraw.
        KVCanvas canvas;
        foundation::UserDefaults store(dir / "defaults.sqlite3");
        canvas.loadDefaults(store);
        canvas.showHistory();
        EXPECT_FALSE(marked(canvas));
        canvas.setBackingScale(2);
        EXPECT_TRUE(marked(canvas));
        canvas.setBackingScale(3);
        EXPECT_FALSE(marked(canvas));
        const StrokePicture picture(history, 3);
        EXPECT_EQ(copyOf(canvas.display_bitmap.get(), picture.renderer().pixelCount()),
                  copyOf(picture.display(), picture.renderer().pixelCount()));
        canvas.saveDefaults(store);
        EXPECT_EQ(store.stringForKey("SavedLayers")->size(), 3u * 960 * 1440 * sizeof(Pixel));
        EXPECT_EQ(store.stringForKey("SavedLayersScale"), "3");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
