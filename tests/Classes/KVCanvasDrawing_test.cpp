// The canvas's composition primitives on small marks: what each blend does to the picture,
// and that rectangles and images never reach outside a bitmap.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "Classes/KVCanvas.h"
#include "Classes/render/StrokeRenderer.h"
#include "platform/foundation/Clock.h"

namespace {

using gfx::Pixel;

constexpr std::size_t kPixels = 320 * 480;

// Coordinates are not checked, so x must stay in 0-319 and y in 0-479. The reference is into the
// bitmap itself.
Pixel& px(gfx::PixelArray& b, int x, int y) {
    return b[std::size_t(y) * 320 + std::size_t(x)];
}

std::vector<Pixel> copyOf(const gfx::PixelArray& b) {
    return {b.get(), b.get() + kPixels};
}

// The stroke's own layer field is left at its default, so callers choose the target by the bitmap
// they pass to drawStroke_with.
KVStroke line(std::int32_t color, int density, int x0, int y0, int x1, int y1) {
    KVStroke s;
    s.pen_properties.color = color;
    s.pen_properties.width = 9;
    s.pen_properties.density = density;
    s.points_x = {x0, x1};
    s.points_y = {y0, y1};
    return s;
}

const gfx::Rect kAll{0, 0, 320, 480};
const std::int32_t kBlackPen = std::int32_t(0xFF000000u);
// Pen colours are signed 32-bit ARGB values, so -1 has all bits set: opaque white.
const std::int32_t kWhitePen = -1;

TEST(CanvasComposition, LayersBlendAsTheirModesSay) {
    KVCanvas canvas;
    // A fill that is neither white nor opaque shows that composing replaces what the display held
    // instead of blending over it.
    gfx::fillPixels(canvas.display_bitmap.get(), kPixels, 0x12345678u);
    canvas.composeAllLayers_to_inRect(canvas.layers(), canvas.display_bitmap.get(), kAll);
    EXPECT_EQ(copyOf(canvas.display_bitmap), std::vector<Pixel>(kPixels, gfx::kOpaqueWhite));

    // Layer 0 grey, a black mark on layer 1, a white mark on layer 2 crossing it.
    gfx::fillPixels(canvas.layer_bitmap[0].get(), kPixels, gfx::makePixel(255, 200, 200, 200));
    canvas.drawStroke_with(canvas.layer_bitmap[1].get(), line(kBlackPen, 255, 50, 100, 150, 100));
    canvas.drawStroke_with(canvas.layer_bitmap[2].get(), line(kWhitePen, 255, 100, 50, 100, 150));
    canvas.drawStroke_with(canvas.layer_bitmap[2].get(), line(kWhitePen, 128, 200, 50, 200, 150));
    canvas.composeAllLayers_to_inRect(canvas.layers(), canvas.display_bitmap.get(), kAll);
    EXPECT_EQ(px(canvas.display_bitmap, 70, 100), gfx::kOpaqueBlack);   // multiply darkens
    // The order of the layers matters here: multiply first turns the grey to black, then screen
    // with white gives white. The other way round the crossing would end black.
    EXPECT_EQ(px(canvas.display_bitmap, 100, 100), gfx::kOpaqueWhite);  // screen lightens
    EXPECT_EQ(px(canvas.display_bitmap, 100, 70), gfx::kOpaqueWhite);
    // Density 128 lifts the grey by that share of what is left up to white: 200 + 55 × 128 / 255
    // is about 227.6, rounded to 228.
    EXPECT_EQ(px(canvas.display_bitmap, 200, 70), gfx::makePixel(255, 228, 228, 228));
    EXPECT_EQ(px(canvas.display_bitmap, 10, 10), gfx::makePixel(255, 200, 200, 200));
}

TEST(CanvasComposition, ComposeStaysInsideItsRectangle) {
    KVCanvas canvas;
    gfx::fillPixels(canvas.stroke_bitmap.get(), kPixels, gfx::kOpaqueBlack);
    gfx::fillPixels(canvas.prev_bitmap.get(), kPixels, gfx::makePixel(255, 10, 20, 30));
    const std::vector<Pixel> before = copyOf(canvas.layer_bitmap[0]);
    gfx::Pixel* layer = canvas.layer_bitmap[0].get();

    // With alpha 0 the black stroke bitmap must leave no trace, so the target receives prev_bitmap
    // alone. The rectangle reaches 30 columns and 40 rows too far; only columns 300-319 and rows
    // 470-479 may change. Without the cut on the right, a row would run on into the start of the
    // next one, which the loop would catch.
    canvas.composeBitmap_with_alpha_to_inRect(canvas.prev_bitmap.get(), canvas.stroke_bitmap.get(),
                                              0.0f, layer, {300, 470, 50, 50});
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 320; ++x) {
            const bool inside = x >= 300 && y >= 470;
            ASSERT_EQ(px(canvas.layer_bitmap[0], x, y),
                      inside ? gfx::makePixel(255, 10, 20, 30) : before[std::size_t(y) * 320 + x])
                << x << "," << y;
        }
    // Wholly outside, or empty: nothing happens.
    const std::vector<Pixel> now = copyOf(canvas.layer_bitmap[0]);
    // Alpha is 1 now, so a stray write would show as black. The first rectangle ends at column
    // -10, the second has a negative width, and the third starts at 320, one past the last column.
    canvas.composeBitmap_with_alpha_to_inRect(canvas.prev_bitmap.get(), canvas.stroke_bitmap.get(),
                                              1.0f, layer, {-60, 10, 50, 50});
    canvas.composeBitmap_with_alpha_to_inRect(canvas.prev_bitmap.get(), canvas.stroke_bitmap.get(),
                                              1.0f, layer, {10, 10, -5, 50});
    canvas.composeAllLayers_to_inRect(canvas.layers(), layer, {320, 0, 10, 10});
    EXPECT_EQ(copyOf(canvas.layer_bitmap[0]), now);
}

TEST(CanvasComposition, ApplyingOntoTheSameBitmapLaysTheStrokeOnly) {
    KVCanvas canvas;
    // The line goes to stroke_bitmap and reaches the layer only through the apply call.
    canvas.drawLineFromX_y_toX_y(20, 20, 80, 20);
    gfx::Pixel* layer = canvas.layer_bitmap[0].get();
    // Source and target are the same bitmap, so the black line is laid on the white already there:
    // 255 × (1 - 128 / 255) = 127.
    canvas.applyWithStrokeBitmap_to_alpha(layer, layer, 128 / 255.0f);
    EXPECT_EQ(px(canvas.layer_bitmap[0], 50, 20), gfx::makePixel(255, 127, 127, 127));
    // Applying also empties the stroke bitmap, so the same marks cannot be laid a second time.
    // prev_bitmap is still white, which shows that the marked layer was not copied into it.
    EXPECT_EQ(copyOf(canvas.stroke_bitmap), std::vector<Pixel>(kPixels, gfx::kTransparent));
    EXPECT_EQ(copyOf(canvas.prev_bitmap), std::vector<Pixel>(kPixels, gfx::kOpaqueWhite));
}

TEST(CanvasComposition, AStrokeWithoutPointsPaintsNothingAndOnePointADot) {
    KVCanvas canvas;
    KVStroke empty;
    canvas.drawStroke_with(canvas.layer_bitmap[0].get(), empty);
    EXPECT_EQ(copyOf(canvas.layer_bitmap[0]), std::vector<Pixel>(kPixels, gfx::kOpaqueWhite));
    KVStroke dot = line(kBlackPen, 255, 40, 40, 0, 0);
    // Both coordinate arrays are shortened together, since a point is the pair at one index. What
    // remains is (40, 40).
    dot.points_x.resize(1), dot.points_y.resize(1);
    canvas.drawStroke_with(canvas.layer_bitmap[0].get(), dot);
    EXPECT_NE(canvas.layer_bitmap[0][std::size_t(40) * 320 + 40], gfx::kOpaqueWhite);
}

TEST(CanvasComposition, ImagesAreRectanglesOfTheBitmapInPlace) {
    KVCanvas canvas;
    const gfx::Image image =
        canvas.clipImageOfBitmap_inRect(canvas.layer_bitmap[1].get(), {3, 2, 4, 5});
    EXPECT_EQ(image.width, 4);
    EXPECT_EQ(image.height, 5);
    EXPECT_EQ(image.first, canvas.layer_bitmap[1].get() + 2 * 320 + 3);
    EXPECT_EQ(image.stride, 320);
    // Columns 310-319 and rows 0-5 are left of this rectangle. Its four rows above the bitmap are
    // dropped, so the first pixel lies in row 0 at offset 310.
    const gfx::Image cut =
        canvas.clipImageOfBitmap_inRect(canvas.layer_bitmap[1].get(), {310, -4, 40, 10});
    EXPECT_EQ(cut.first, canvas.layer_bitmap[1].get() + 310);
    EXPECT_EQ(cut.width, 10);
    EXPECT_EQ(cut.height, 6);
}

// The layers as a replay of the history draws them, with the stroke being painted on top.
std::array<std::vector<Pixel>, 3> replayed(const KVCanvas& canvas, const KVStroke* painting) {
    std::array<gfx::PixelArray, 3> bitmaps;
    for (auto& b : bitmaps) b = gfx::allocatePixels(kPixels);
    const StrokeRenderer renderer(320, 480);
    const StrokeRenderer::Layers layers{bitmaps[0].get(), bitmaps[1].get(), bitmaps[2].get()};
    // The history goes down first and the unfinished stroke on top, on the layer named in its own
    // field. The layers are bare pointers into the local bitmaps, so the pixels are copied out
    // before returning.
    renderer.redraw(canvas.strokes_history, layers);
    if (painting != nullptr) renderer.drawOnLayer(*painting, layers);
    return {copyOf(bitmaps[0]), copyOf(bitmaps[1]), copyOf(bitmaps[2])};
}

// What one sees while painting is what everyone gets from the history: the layers, and the
// display composed from them, equal the replay pixel for pixel, mid-stroke and after the lift,
// for random strokes of every width, density, colour and layer, taps and points off the canvas
// included.
TEST(CanvasPainting, APaintedStrokeEqualsItsReplayPixelForPixel) {
    // A fixed seed repeats the same strokes on each run with the same standard library, so a
    // failing stroke number can be found again.
    std::mt19937 random(20261223);
    const auto uniform = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    foundation::FixedClock clock(1.8e9);
    const foundation::ScopedClock useClock(clock);
    KVCanvas canvas;
    for (int s = 0; s < 24; ++s) {
        clock.advance(1.0);  // each stroke its own key
        canvas.setLayerIndex(std::uint32_t(uniform(0, 2)));
        canvas.pen_properties.width = uniform(1, 25);
        canvas.pen_properties.density = s % 6 == 0 ? 255 : uniform(0, 255);
        canvas.pen_properties.color =
            std::int32_t(0xFF000000u | std::uint32_t(uniform(0, 0xFFFFFF)));
        // Strokes 0, 5, 10, 15 and 20 are taps of a single point, for which the drag loop does not
        // run.
        const int points = s % 5 == 0 ? 1 : uniform(2, 60);
        int x = uniform(-20, 340), y = uniform(-20, 500);
        canvas.touchPressedAtX_y(x, y);
        // A second record of the stroke, kept in step with the touches. Mid-stroke it stands in
        // for the entry the history does not hold yet; were it there already, the replay would
        // draw the stroke twice.
        KVStroke painting;
        painting.pen_properties = canvas.pen_properties;
        painting.layer = std::int32_t(canvas.layer_index);
        painting.points_x = {x};
        painting.points_y = {y};
        for (int i = 1; i < points; ++i) {
            // Mostly short moves, as a finger makes, now and then a long jump or none at all.
            const int step = i % 17 == 0 ? 120 : 9;
            x += uniform(-step, step);
            y += uniform(-step, step);
            canvas.touchDraggedAtX_y(x, y);
            painting.points_x.push_back(x);
            painting.points_y.push_back(y);
            // With two points or more, points / 2 lies between 1 and points - 1, so this check
            // runs once per dragged stroke.
            if (i == points / 2) {
                const auto expected = replayed(canvas, &painting);
                for (std::size_t l = 0; l < 3; ++l)
                    ASSERT_EQ(copyOf(canvas.layer_bitmap[l]), expected[l])
                        << "stroke " << s << " layer " << l << " mid-stroke";
            }
        }
        canvas.touchReleasedAtX_y(x, y);
        // After the lift the stroke has to come from the history alone, so nothing is passed on
        // top.
        const auto expected = replayed(canvas, nullptr);
        for (std::size_t l = 0; l < 3; ++l)
            ASSERT_EQ(copyOf(canvas.layer_bitmap[l]), expected[l])
                << "stroke " << s << " layer " << l;
    }
    // The display as a full composition of those layers shows it.
    const std::vector<Pixel> shown = copyOf(canvas.display_bitmap);
    // While painting, the display was updated along the way. Composing it afresh over the whole
    // canvas must change nothing, or some touched area was left stale; the copy is taken first
    // because this call overwrites the display.
    canvas.composeAllLayers_to_inRect(canvas.layers(), canvas.display_bitmap.get(), kAll);
    EXPECT_EQ(copyOf(canvas.display_bitmap), shown);
    // Taps count as strokes too, and two strokes sharing a key would make this number smaller.
    EXPECT_EQ(canvas.strokes_history.size(), 24u);
}

}  // namespace
