// The canvas's state, touch capture and painting, driven as the view controller drives it.
#include "Classes/KVCanvas.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "Classes/KVCanvasDisplay.h"
#include "Classes/KelvaroViewController.h"
#include "platform/foundation/Clock.h"
#include "platform/ui/Label.h"
#include "platform/ui/SearchBar.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"

namespace {

using gfx::Pixel;

constexpr Pixel kWhite = gfx::kOpaqueWhite;
constexpr Pixel kBlack = gfx::kOpaqueBlack;

// The 320 by 480 size is fixed here, so the pointer must lead to at least 153600 pixels. The scan
// stops at the first pixel that differs.
bool allPixels(const Pixel* bitmap, Pixel value) {
    for (std::size_t i = 0; i < 320u * 480u; ++i)
        if (bitmap[i] != value) return false;
    return true;
}

// Pixels lie row after row, 320 to a row, so (40, 50) is element 50 * 320 + 40 = 16040. Nothing
// checks the range: x must stay within 0 to 319 and y within 0 to 479.
Pixel at(const gfx::PixelArray& bitmap, int x, int y) {
    return bitmap[std::size_t(y) * 320 + x];
}

Pixel grey(unsigned v) {
    return gfx::makePixel(255, v, v, v);
}

// A canvas with its controls connected, as the interface layout leaves it.
struct CanvasTest : ::testing::Test {
    // Members are built in this order, so the fixed clock is installed before the canvas is
    // constructed and removed only after the canvas is destroyed. The tests can therefore name the
    // exact client time of a stroke.
    foundation::FixedClock clock{1268645285.120};
    foundation::ScopedClock useClock{clock};
    KVCanvas canvas;
    ui::SegmentedControl mode{{"pen", "spuit", "zoom"}};
    ui::View spuit;
    ui::Label info;
    ui::SearchBar search;
    ui::Slider zoom;

    CanvasTest() {
        // Segment 0 is the pen; a test that needs the eyedropper or the zoom selects 1 or 2
        // itself.
        mode.setSelectedSegmentIndex(0);
        canvas.draw_mode_button = &mode;
        canvas.spuit_view = &spuit;
        canvas.info_label = &info;
        canvas.search_bar = &search;
        canvas.zoom_slider = &zoom;
        // Drops the marks left by the set-up, so that what a test finds marked on the display
        // comes from its own calls.
        canvas.display->clearNeedsDisplay();
    }

    // The first point is pressed and the rest are dragged, so the list needs at least one point,
    // and a single point makes a tap. The release position (0, 0) does not become a point of the
    // stroke.
    void stroke(std::initializer_list<std::pair<int, int>> points) {
        auto p = points.begin();
        canvas.touchPressedAtX_y(p->first, p->second);
        for (++p; p != points.end(); ++p) canvas.touchDraggedAtX_y(p->first, p->second);
        canvas.touchReleasedAtX_y(0, 0);
        // Strokes the server has not returned differ in their key only by client time, so without
        // this step the next stroke would replace this one in the history.
        clock.advance(1.0);
    }
};

TEST_F(CanvasTest, SetupLeavesTheDescribedState) {
    EXPECT_EQ(canvas.width, 320);
    EXPECT_EQ(canvas.height, 480);
    EXPECT_TRUE(allPixels(canvas.layer_bitmap[0].get(), kWhite));
    EXPECT_TRUE(allPixels(canvas.layer_bitmap[1].get(), kWhite));
    // The third layer is combined by Screen, for which black changes nothing, just as white
    // changes nothing for the Multiply layer. That is why three empty layers compose to the white
    // display checked below.
    EXPECT_TRUE(allPixels(canvas.layer_bitmap[2].get(), kBlack));
    EXPECT_TRUE(allPixels(canvas.prev_bitmap.get(), kWhite));
    EXPECT_TRUE(allPixels(canvas.display_bitmap.get(), kWhite));
    EXPECT_TRUE(allPixels(canvas.stroke_bitmap.get(), gfx::kTransparent));
    EXPECT_EQ(canvas.layer_index, 0u);
    EXPECT_FALSE(canvas.on_stroke);
    EXPECT_TRUE(canvas.strokes_history.empty());
    EXPECT_EQ(canvas.pen_properties, PenProperties());
    EXPECT_EQ(canvas.pen_properties.color, std::int32_t(0xFF000000u));
    EXPECT_EQ(canvas.zoom_scale, 1.0f);
    EXPECT_EQ(canvas.shift_x, 0.0f);
    EXPECT_EQ(canvas.shift_y, 0.0f);
    EXPECT_EQ(canvas.user_nickname, "");  // until the painter is asked for one
    EXPECT_EQ(canvas.canvas_id, "");
    EXPECT_EQ(canvas.user_id, "");
    EXPECT_EQ(canvas.InitServerTime, 315360000000000);
    EXPECT_EQ(canvas.sync_agent.canvas, &canvas);
    ASSERT_NE(canvas.display, nullptr);
    EXPECT_EQ(canvas.display->display_bitmap, canvas.display_bitmap.get());
    EXPECT_EQ(canvas.display->width, 320);
    EXPECT_EQ(canvas.display->frame(), (gfx::Rect{0, 0, 320, 480}));
    ASSERT_FALSE(canvas.subviews().empty());
    EXPECT_EQ(canvas.subviews().front(), canvas.display.get());
}

TEST_F(CanvasTest, ClearCanvasAsksForAWholeRedraw) {
    canvas.clear_canvas();
    EXPECT_TRUE(canvas.display->needsDisplayWhole());
    EXPECT_EQ(canvas.display->display_bitmap, canvas.display_bitmap.get());
}

TEST_F(CanvasTest, PenStrokeIsCapturedAndStored) {
    canvas.setNickname("kiwi");
    canvas.touchPressedAtX_y(10, 20);
    EXPECT_TRUE(canvas.on_stroke);
    canvas.touchDraggedAtX_y(15, 20);
    ASSERT_EQ(canvas.display->needsDisplayAreas().size(), 1u);
    // The segment covers columns 10 to 15 of row 20. With the default width of 3 the marked area
    // reaches two pixels further on each side: columns 8 to 17 and rows 18 to 22, hence 10 by 5.
    EXPECT_EQ(canvas.display->needsDisplayAreas()[0], (gfx::Rect{8, 18, 10, 5}));
    canvas.touchDraggedAtX_y(15, 30);
    canvas.touchReleasedAtX_y(99, 99);
    EXPECT_FALSE(canvas.on_stroke);

    ASSERT_EQ(canvas.strokes_history.size(), 1u);
    const auto& [key, s] = *canvas.strokes_history.begin();
    // One point from the press and one from each drag; the release at (99, 99) adds none.
    EXPECT_EQ(s.points_x, (std::vector<std::int32_t>{10, 15, 15}));
    EXPECT_EQ(s.points_y, (std::vector<std::int32_t>{20, 20, 30}));
    EXPECT_EQ(s.layer, 0);
    EXPECT_EQ(s.server_time, 0);
    // The clock's 1268645285.120 seconds, held as whole milliseconds.
    EXPECT_EQ(s.client_time, 1268645285120);
    EXPECT_EQ(s.user_name, canvas.user_id);
    EXPECT_EQ(s.user_name.rfind("kiwi@", 0), 0u) << s.user_name;
    EXPECT_EQ(s.pen_properties, canvas.pen_properties);
    // The record keeps server time 0, but its key takes the large placeholder instead, so a stroke
    // still waiting for the server sorts after those with ordinary server times.
    EXPECT_EQ(key, StrokeKey(315360000000000, s.client_time));
    EXPECT_EQ(info.text(), "1 Normal \u00b7 kiwi " +
                               KelvaroViewController::describeCanvasID(canvas.canvas_id).second)
        << "the first stroke made the id";
    EXPECT_EQ(info.toolTip(), canvas.canvas_id);
}

// The shift is taken off before dividing by the scale: (31 - 10) / 2 = 10.5 and (41 - 0) / 2 =
// 20.5, stored as 10 and 20. The last position is kept in canvas coordinates too, not in those of
// the view.
TEST_F(CanvasTest, ZoomedPenPressStartsAtTheCanvasPoint) {
    canvas.zoom_scale = 2.0f;
    canvas.shift_x = 10.0f;
    canvas.touchPressedAtX_y(31, 41);
    EXPECT_EQ(canvas.x_array, std::vector<std::int32_t>{10});
    EXPECT_EQ(canvas.y_array, std::vector<std::int32_t>{20});
    EXPECT_EQ(canvas.last_x, 10);
    EXPECT_EQ(canvas.last_y, 20);
}

// A tap stores one point and paints a round dot of the pen's width, the same dot when the
// history is drawn again: what is stored is what is seen.
TEST_F(CanvasTest, TapPaintsARoundDotLiveAndOnRedraw) {
    canvas.pen_properties.width = 11;
    canvas.pen_properties.density = 255;
    stroke({{40, 50}});
    ASSERT_EQ(canvas.strokes_history.size(), 1u);
    EXPECT_EQ(canvas.strokes_history.begin()->second.points_x.size(), 1u);
    // Copied because the redraw below paints into the same layer bitmap, which would leave nothing
    // to compare with.
    const std::vector<gfx::Pixel> live(canvas.layer_bitmap[0].get(),
                                       canvas.layer_bitmap[0].get() + 320 * 480);
    EXPECT_EQ(at(canvas.layer_bitmap[0], 40, 50), grey(0));
    EXPECT_EQ(at(canvas.display_bitmap, 40, 50), grey(0));
    // Width 11 gives a radius of 5.5. This pixel is 4 away from the centre and the next one 7; the
    // offset (5, 5) is about 7.07 away, outside the disc although a square of the same width would
    // cover it.
    EXPECT_EQ(at(canvas.layer_bitmap[0], 44, 50), grey(0)) << "within the radius";
    EXPECT_EQ(at(canvas.layer_bitmap[0], 40, 57), kWhite) << "beyond it";
    EXPECT_EQ(at(canvas.layer_bitmap[0], 45, 55), kWhite) << "round, not square";
    canvas.redrawStrokes(canvas.layerBitmaps());
    int differing = 0;
    for (std::size_t i = 0; i < live.size(); ++i) differing += live[i] != canvas.layer_bitmap[0][i];
    EXPECT_EQ(differing, 0);
}

// Grey of 255 × (1 − 128/255) along a black stroke at density 128, the same whether laid
// through the stroke bitmap while dragging or redrawn from the record.
TEST_F(CanvasTest, DensityGivesTheSameGreyThroughBothPaths) {
    stroke({{20, 40}, {120, 40}});
    EXPECT_EQ(at(canvas.layer_bitmap[0], 70, 40), grey(127));
    // The default width of 3 covers rows 39 to 41, so the row beside the centre line has the full
    // density, while row 60 is far outside.
    EXPECT_EQ(at(canvas.layer_bitmap[0], 70, 39), grey(127));
    EXPECT_EQ(at(canvas.display_bitmap, 70, 40), grey(127));
    EXPECT_EQ(at(canvas.layer_bitmap[0], 70, 60), kWhite);
    // Releasing the pen empties the stroke bitmap and brings the finished stroke into the previous
    // bitmap, which is the ground the next stroke is laid on.
    EXPECT_TRUE(allPixels(canvas.stroke_bitmap.get(), gfx::kTransparent));
    EXPECT_EQ(at(canvas.prev_bitmap, 70, 40), grey(127));

    // A white bitmap stands for an empty first layer, so drawing the stored record on it must give
    // the grey that dragging gave.
    gfx::PixelArray fresh = gfx::allocatePixels(320 * 480);
    gfx::fillPixels(fresh.get(), 320 * 480, kWhite);
    canvas.drawStroke_with(fresh.get(), canvas.strokes_history.begin()->second);
    EXPECT_EQ(at(fresh, 70, 40), grey(127));
    EXPECT_EQ(at(fresh, 70, 39), grey(127));
    EXPECT_EQ(at(fresh, 70, 60), kWhite);
}

// The last leg crosses the first at (50, 100). Laying the density down once per leg would darken
// that pixel to about 127 * 127 / 255 = 63, so equal greys show that the stroke is laid down as
// one shape.
TEST_F(CanvasTest, SelfCrossingIsPaintedOnce) {
    // A loop: down, right, up through the first leg, left.
    stroke({{50, 50}, {50, 150}, {100, 100}, {20, 100}});
    const Pixel along = at(canvas.layer_bitmap[0], 50, 70);
    EXPECT_EQ(along, grey(127));
    EXPECT_EQ(at(canvas.layer_bitmap[0], 50, 100), along);

    gfx::PixelArray fresh = gfx::allocatePixels(320 * 480);
    gfx::fillPixels(fresh.get(), 320 * 480, kWhite);
    canvas.drawStroke_with(fresh.get(), canvas.strokes_history.begin()->second);
    EXPECT_EQ(at(fresh, 50, 70), along);
    EXPECT_EQ(at(fresh, 50, 100), along);
}

TEST_F(CanvasTest, LayerChangeKeepsThePicture) {
    canvas.setNickname("kiwi");
    stroke({{20, 40}, {120, 40}});
    const std::vector<Pixel> picture(canvas.display_bitmap.get(),
                                     canvas.display_bitmap.get() + 320 * 480);
    canvas.setLayerIndex(1);
    EXPECT_EQ(canvas.layer_index, 1u);
    // The previous bitmap now mirrors the newly chosen layer, which is still empty, and not the
    // one that holds the stroke.
    EXPECT_TRUE(allPixels(canvas.prev_bitmap.get(), kWhite));
    EXPECT_TRUE(allPixels(canvas.stroke_bitmap.get(), gfx::kTransparent));
    EXPECT_EQ(
        std::vector<Pixel>(canvas.display_bitmap.get(), canvas.display_bitmap.get() + 320 * 480),
        picture);
    // The first stroke's append line composed the canvas id.
    EXPECT_EQ(info.text(),
              "2 Multiply \u00b7 kiwi " +
                  KelvaroViewController::describeCanvasID("kiwi@20100315092805120").second);

    stroke({{70, 10}, {70, 80}});
    EXPECT_EQ(at(canvas.layer_bitmap[1], 70, 20), grey(127));
    EXPECT_EQ(at(canvas.layer_bitmap[0], 70, 20), kWhite);
    EXPECT_EQ(canvas.strokes_history.rbegin()->second.layer, 1);
    // Layer 1 multiplies: grey over grey where the strokes cross.
    EXPECT_EQ(at(canvas.display_bitmap, 70, 40), grey(gfx::div255(127 * 127)));
}

// Indices run from 0 to 2. The call with 3 must leave layer, previous bitmap and label as the call
// with 2 set them; the label counts layers from 1.
TEST_F(CanvasTest, LayerIndexBeyondTheLayersIsRefused) {
    canvas.setLayerIndex(2);
    canvas.setLayerIndex(3);
    EXPECT_EQ(canvas.layer_index, 2u);
    EXPECT_TRUE(allPixels(canvas.prev_bitmap.get(), kBlack));
    EXPECT_EQ(info.text(), "3 Screen");
}

// Each drag adds its distance from the last position to the shift: 110 - 100 = 10 and 95 - 100 =
// -5. The last position follows the finger meanwhile, and the release puts it back to the pressed
// point, which serves as the pivot.
TEST_F(CanvasTest, ZoomModeMovesTheShiftAndKeepsThePivot) {
    mode.setSelectedSegmentIndex(2);
    canvas.touchPressedAtX_y(100, 100);
    canvas.touchDraggedAtX_y(110, 95);
    EXPECT_EQ(canvas.shift_x, 10.0f);
    EXPECT_EQ(canvas.shift_y, -5.0f);
    EXPECT_EQ(canvas.last_x, 110);
    EXPECT_EQ(canvas.last_y, 95);
    canvas.touchReleasedAtX_y(0, 0);
    EXPECT_EQ(canvas.last_x, 100);
    EXPECT_EQ(canvas.last_y, 100);
    EXPECT_TRUE(canvas.strokes_history.empty());
}

TEST_F(CanvasTest, SpuitModeStoresNoStroke) {
    // This pen press is left open on purpose: its point must remain the only one captured, and the
    // release in eyedropper mode must not store it as a stroke.
    canvas.touchPressedAtX_y(5, 6);
    mode.setSelectedSegmentIndex(1);
    canvas.touchPressedAtX_y(30, 30);
    canvas.touchDraggedAtX_y(31, 31);
    canvas.touchReleasedAtX_y(31, 31);
    EXPECT_TRUE(canvas.strokes_history.empty());
    EXPECT_EQ(canvas.x_array, std::vector<std::int32_t>{5});
}

// Strokes beside or far outside the canvas, and absurd pens, are clipped, never written or
// read outside a bitmap (the sanitizers watch), and leave the canvas consistent.
TEST_F(CanvasTest, StrokesOutsideTheCanvasAreClipped) {
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    const std::int32_t small = std::numeric_limits<std::int32_t>::min();
    // While the finger crosses the canvas from far outside, the crossing is on show.
    canvas.touchPressedAtX_y(small, 100);
    // The two ends lie 4294967295 apart, more than a 32-bit integer can hold, and yet the middle
    // of the segment must appear at its usual grey.
    canvas.touchDraggedAtX_y(big, 100);
    EXPECT_EQ(at(canvas.display_bitmap, 160, 100), grey(127));
    canvas.touchReleasedAtX_y(0, 0);
    // This stroke was made without the helper, so the clock is moved by hand to keep its key apart
    // from the next one.
    clock.advance(1.0);
    stroke({{-50, -50}, {-5, 10}, {big, small}, {small, big}});
    stroke({{318, 478}, {330, 490}});
    canvas.pen_properties.width = 1000000;
    // Half the width is 500000, still far short of the canvas from a distance of about two
    // million.
    stroke({{-2000000, 10}, {-1999990, 12}});
    canvas.pen_properties.width = -4;
    stroke({{10, 10}, {50, 50}});
    // Clipping concerns the painting only: each of the five strokes is stored, even those that
    // leave no pixel or have a negative width.
    EXPECT_EQ(canvas.strokes_history.size(), 5u);
    EXPECT_TRUE(allPixels(canvas.stroke_bitmap.get(), gfx::kTransparent));
    for (const gfx::Rect& r : canvas.display->needsDisplayAreas()) {
        EXPECT_GE(r.x, 0.0f);
        EXPECT_GE(r.y, 0.0f);
        EXPECT_LE(r.x + r.width, 320.0f);
        EXPECT_LE(r.y + r.height, 480.0f);
    }
}

}  // namespace
