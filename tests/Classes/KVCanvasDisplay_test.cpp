// The display view draws exactly the asked area of the canvas's picture, read in place, and
// shows it where the view transform puts it.
#include "Classes/KVCanvasDisplay.h"

#include <gtest/gtest.h>

#include "Classes/KVCanvas.h"
#include "platform/ui/SegmentedControl.h"
#include "tests/Classes/RecordingPainter.h"

namespace {

TEST(KVCanvasDisplay, DrawsTheAskedAreaInPlace) {
    KVCanvas canvas;
    ui::SegmentedControl mode({"pen", "spuit", "zoom"});
    // Segment 0 has to be selected before the touches below, which are expected to paint.
    mode.setSelectedSegmentIndex(0);
    canvas.draw_mode_button = &mode;
    KVCanvasDisplay& display = *canvas.display;
    RecordingPainter whole;
    display.drawRect(display.bounds(), whole);
    ASSERT_EQ(whole.images.size(), 1u);
    const gfx::Image& all = whole.images[0].image;
    EXPECT_EQ(all.first, canvas.display_bitmap.get());
    EXPECT_EQ(all.width, 320);
    EXPECT_EQ(all.height, 480);
    for (int y = 0; y < all.height; ++y)
        for (int x = 0; x < all.width; ++x) ASSERT_EQ(all.row(y)[x], gfx::kOpaqueWhite);

    canvas.touchPressedAtX_y(10, 20);
    canvas.touchDraggedAtX_y(15, 20);
    // The points span columns 10 to 15 on row 20. A margin of two pixels on each side gives
    // columns 8 to 17 and rows 18 to 22, and press and drag together leave this one area.
    ASSERT_EQ(display.needsDisplayAreas(), std::vector<gfx::Rect>{(gfx::Rect{8, 18, 10, 5})});
    RecordingPainter dirty;
    display.drawRect(display.needsDisplayAreas()[0], dirty);
    ASSERT_EQ(dirty.images.size(), 1u);
    const gfx::Image& part = dirty.images[0].image;
    EXPECT_EQ(part.first, canvas.display_bitmap.get() + 18 * 320 + 8);  // rows 18-22, columns 8-17
    EXPECT_EQ(part.width, 10);
    EXPECT_EQ(part.height, 5);
    // The stride stays a full bitmap row although the part is 10 wide, because the image points
    // into the canvas's own memory.
    EXPECT_EQ(part.stride, 320);
    EXPECT_EQ(dirty.images[0].rect, (gfx::Rect{8, 18, 10, 5}));
}

TEST(KVCanvasDisplay, AreasOutsideAndAMissingBitmapReadNothingOutside) {
    KVCanvasDisplay display({0, 0, 320, 480});
    // No bitmap is set yet, so this draw has to end without an image.
    RecordingPainter none;
    display.drawRect(display.bounds(), none);
    EXPECT_TRUE(none.images.empty());

    std::vector<gfx::Pixel> bitmap(320 * 480, gfx::kOpaqueBlack);
    display.width = 320;
    display.display_bitmap = bitmap.data();
    RecordingPainter edge;
    // Cut to the view, the first area keeps 320 - 300 = 20 columns and 480 - 470 = 10 rows. The
    // second ends at -20 and must add nothing, hence one image after two draws.
    display.drawRect({300, 470, 50, 50}, edge);
    display.drawRect({-40, -40, 20, 20}, edge);
    ASSERT_EQ(edge.images.size(), 1u);
    EXPECT_EQ(edge.images[0].rect, (gfx::Rect{300, 470, 20, 10}));
}

TEST(KVCanvasDisplay, TheZoomTransformShowsPixelsWhereTheCanvasMapsThem) {
    KVCanvas canvas;
    ui::View root({0, 0, 320, 556});
    canvas.setFrame({0, 24, 320, 480});
    root.addSubview(&canvas);
    // These are the pivot of setZoomScale, so they are set before it.
    canvas.last_x = canvas.last_y = 0;
    canvas.setZoomScale(2.0f);  // about the last point, (0, 0): shift stays (0, 0)
    // Converting to the canvas, not the root, keeps the frame's offset of 24 out of the result.
    const gfx::Point topLeft = canvas.display->convertPoint_toView({10, 20}, &canvas);
    const gfx::Point bottomRight = canvas.display->convertPoint_toView({11, 21}, &canvas);
    EXPECT_FLOAT_EQ(topLeft.x, 20);
    EXPECT_FLOAT_EQ(topLeft.y, 40);
    EXPECT_FLOAT_EQ(bottomRight.x - topLeft.x, 2);  // 2 × 2 points large
    EXPECT_FLOAT_EQ(bottomRight.y - topLeft.y, 2);
}

}  // namespace
