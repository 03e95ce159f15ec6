// Deep zoom: once the zoomed view rests, the visible part is drawn again at the screen's
// resolution and shown in place of the scaled layers; panning, a new stroke or a change of the
// picture show the scaled layers until the view rests again; the eyedropper picks what is seen.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/SegmentedControl.h"
#include "tests/Classes/RecordingPainter.h"
#include "tests/Classes/render/RandomHistory.h"

namespace {

using namespace std::chrono_literals;

struct ZoomedCanvas {
    KVCanvas canvas;
    ui::SegmentedControl mode{{"pen", "spuit", "zoom"}};

    explicit ZoomedCanvas(std::uint32_t seed = 23) {
        canvas.draw_mode_button = &mode;
        canvas.user_id = "me@20261223120000000";
        canvas.strokes_history = testsupport::randomHistory(seed, 250);
        canvas.redrawStrokes(canvas.layerBitmaps());
    }
    void zoom(float s, float px, float py) {
        canvas.updateZoomScale_atPivotX_y(s, px, py);
        canvas.applyZoomScaleAndShiftXY();
    }
    bool rest() {
        return foundation::RunLoop::main().runUntil([this] { return canvas.refined_view.shown(); },
                                                    5s);
    }
};

// How many refined pixels differ from the same pixels of the whole canvas composed from a full
// redraw at the refined scale.
std::int64_t differingFromFullRedraw(const KVCanvas& canvas) {
    const KVRefinedView& refined = canvas.refined_view;
    const StrokeRenderer full(canvas.width, canvas.height, refined.scale());
    std::array<gfx::PixelArray, 3> layers;
    for (gfx::PixelArray& layer : layers) layer = gfx::allocatePixels(full.pixelCount());
    const gfx::PixelArray picture = gfx::allocatePixels(full.pixelCount());
    full.redraw(canvas.strokes_history, {layers[0].get(), layers[1].get(), layers[2].get()});
    full.composeLayers({layers[0].get(), layers[1].get(), layers[2].get()}, picture.get(),
                       full.bounds());
    const gfx::Image image = refined.image();
    const gfx::PixelRect w = refined.window();
    std::int64_t differing = 0, painted = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const gfx::Pixel p = image.row(y)[x];
            painted += p != gfx::kOpaqueWhite;
            differing +=
                p !=
                picture[std::size_t(w.y + y) * std::size_t(full.width()) + std::size_t(w.x + x)];
        }
    // A blank view would agree with anything.
    EXPECT_GT(painted * 10, std::int64_t(image.width) * image.height);
    return differing;
}

TEST(KVCanvasRefine, ARefinedViewIsTheSameRectangleOfAFullRedrawAtItsResolution) {
    struct Case {
        float zoom, pivotX, pivotY;
    };
    // The centre at a whole zoom, near a corner at a fractional one, a corner deeper in.
    for (const Case c : {Case{4.0f, 160, 240}, Case{2.5f, 33, 401}, Case{5.5f, 317, 478}}) {
        ZoomedCanvas z;
        z.zoom(c.zoom, c.pivotX, c.pivotY);
        ASSERT_TRUE(z.canvas.refineVisible()) << c.zoom;
        EXPECT_FLOAT_EQ(z.canvas.refined_view.scale(), c.zoom * z.canvas.backingScale());
        // The refined pixels cover the whole visible rectangle and little more.
        const gfx::Rect v = z.canvas.visibleRect();
        const gfx::PixelRect w = z.canvas.refined_view.window();
        EXPECT_LE(double(w.x), std::floor(v.x * c.zoom)) << c.zoom;
        EXPECT_LE(double(w.y), std::floor(v.y * c.zoom)) << c.zoom;
        EXPECT_GE(double(w.x + w.width), std::floor((v.x + v.width) * c.zoom)) << c.zoom;
        EXPECT_GE(double(w.y + w.height), std::floor((v.y + v.height) * c.zoom)) << c.zoom;
        EXPECT_LE(w.width, std::int64_t(std::ceil(v.width * c.zoom)) + 1) << c.zoom;
        EXPECT_EQ(differingFromFullRedraw(z.canvas), 0) << c.zoom;
    }
}

TEST(KVCanvasRefine, AtMostTheBackingScaleNothingIsRefined) {
    ZoomedCanvas z;
    for (const float s : {1.0f, 0.5f}) {
        z.zoom(s, 100, 100);
        EXPECT_FALSE(z.canvas.refined_view.resting()) << s;
        EXPECT_FALSE(z.canvas.refineVisible()) << s;
    }
}

TEST(KVCanvasRefine, TheDisplayShowsTheRefinedPixelsInPlaceOfTheScaledOnes) {
    ZoomedCanvas z;
    z.zoom(4.0f, 160, 240);  // shows the points (120, 180) to (200, 300)
    KVCanvasDisplay& display = *z.canvas.display;
    ASSERT_TRUE(z.rest());
    RecordingPainter painter;
    display.drawRect(display.bounds(), painter);
    const gfx::Rect refinedArea{120, 180, 80, 120};
    int refined = 0;
    for (const RecordingPainter::Drawn& d : painter.images) {
        if (d.image.first == z.canvas.refined_view.image().first) {
            ++refined;
            EXPECT_EQ(d.rect, refinedArea);
            EXPECT_EQ(d.image.width, 320);
            EXPECT_EQ(d.image.height, 480);
            continue;
        }
        // Scaled pixels only beside the refined ones.
        const bool beside = d.rect.x + d.rect.width <= refinedArea.x ||
                            d.rect.x >= refinedArea.x + refinedArea.width ||
                            d.rect.y + d.rect.height <= refinedArea.y ||
                            d.rect.y >= refinedArea.y + refinedArea.height;
        EXPECT_TRUE(beside) << d.rect.x << "," << d.rect.y;
    }
    EXPECT_EQ(refined, 1);
}

TEST(KVCanvasRefine, PanningAStrokeAndAnUndoShowTheScaledLayersThenRefineAfterRest) {
    ZoomedCanvas z;
    KVCanvasDisplay& display = *z.canvas.display;
    const auto showsOnlyScaled = [&] {
        RecordingPainter painter;
        display.drawRect(display.bounds(), painter);
        return painter.images.size() == 1 &&
               painter.images[0].image.first == z.canvas.display_bitmap.get();
    };
    z.mode.setSelectedSegmentIndex(2);
    z.canvas.last_x = 100, z.canvas.last_y = 200;
    z.canvas.setZoomScale(4.0f);
    EXPECT_TRUE(showsOnlyScaled());
    ASSERT_TRUE(z.rest());
    const gfx::PixelRect before = z.canvas.refined_view.window();

    z.canvas.touchPressedAtX_y(100, 100);
    z.canvas.touchDraggedAtX_y(110, 104);
    EXPECT_TRUE(showsOnlyScaled());
    z.canvas.touchReleasedAtX_y(110, 104);
    ASSERT_TRUE(z.rest());
    EXPECT_EQ(z.canvas.refined_view.window().x, before.x - 10);  // ten screen pixels
    EXPECT_EQ(z.canvas.refined_view.window().y, before.y - 4);

    // While a stroke is painted nothing is refined: the history does not hold it yet.
    z.mode.setSelectedSegmentIndex(0);
    z.canvas.touchPressedAtX_y(150, 200);
    z.canvas.touchDraggedAtX_y(170, 230);
    EXPECT_TRUE(showsOnlyScaled());
    EXPECT_FALSE(z.canvas.refined_view.resting());
    z.canvas.touchReleasedAtX_y(170, 230);
    ASSERT_TRUE(z.rest());
    EXPECT_EQ(differingFromFullRedraw(z.canvas), 0);

    z.canvas.undoOneStroke(nullptr);
    EXPECT_TRUE(showsOnlyScaled());
    ASSERT_TRUE(z.rest());
    EXPECT_EQ(differingFromFullRedraw(z.canvas), 0);
}

TEST(KVCanvasRefine, TheEyedropperPicksTheRefinedPixel) {
    ZoomedCanvas z;
    // A thin line across the view, whose antialiased edge differs from its scaled pixels.
    KVStroke line;
    line.server_time = line.client_time = 1;
    line.pen_properties.width = 1;
    line.pen_properties.color = std::int32_t(0xFF0000FFu);
    line.points_x = {140, 180};
    line.points_y = {215, 265};
    z.canvas.strokes_history = {{StrokeKey(1, 1), line}};
    z.canvas.redrawStrokes(z.canvas.layerBitmaps());
    z.zoom(8.0f, 160, 240);
    ASSERT_TRUE(z.canvas.refineVisible());
    const auto word = [](gfx::Pixel p) {
        return penColorWord(float(gfx::redOf(p) / 255.0), float(gfx::greenOf(p) / 255.0),
                            float(gfx::blueOf(p) / 255.0));
    };
    // A point of the view where the refined pixel and the scaled canvas pixel differ.
    int vx = -1, vy = -1;
    for (int y = 0; y < 480 && vx < 0; ++y)
        for (int x = 0; x < 320 && vx < 0; ++x) {
            const gfx::Pixel* seen =
                z.canvas.refined_view.pixelAt(z.canvas.transx(float(x)), z.canvas.transy(float(y)));
            const auto cx = std::size_t(z.canvas.transx(float(x)));
            const auto cy = std::size_t(z.canvas.transy(float(y)));
            if (seen != nullptr && word(*seen) != word(z.canvas.display_bitmap[cy * 320 + cx]))
                vx = x, vy = y;
        }
    ASSERT_GE(vx, 0);
    const gfx::Pixel refined =
        *z.canvas.refined_view.pixelAt(z.canvas.transx(float(vx)), z.canvas.transy(float(vy)));
    z.mode.setSelectedSegmentIndex(1);
    z.canvas.touchPressedAtX_y(vx, vy);
    EXPECT_EQ(z.canvas.pen_properties.color, word(refined));
    z.canvas.touchReleasedAtX_y(vx, vy);

    // Once the view moves, the scaled pixel is what shows and what is picked.
    z.zoom(8.0f, 160, 240);
    z.mode.setSelectedSegmentIndex(1);
    z.canvas.touchPressedAtX_y(vx, vy);
    const auto cx = std::size_t(z.canvas.transx(float(vx)));
    const auto cy = std::size_t(z.canvas.transy(float(vy)));
    EXPECT_EQ(z.canvas.pen_properties.color, word(z.canvas.display_bitmap[cy * 320 + cx]));
}

}  // namespace
