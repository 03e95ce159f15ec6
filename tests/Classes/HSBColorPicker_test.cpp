// The picker's field and strip: the colours they give under a touch and what they draw.
#include "Classes/HSBColorPicker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/Classes/RecordingPainter.h"

namespace {

struct PickerTest : ::testing::Test {
    ui::Slider hue;
    ui::View box;
    SatBriBox field{{0, 0, 300, 200}};
    HueLine strip{{0, 0, 288, 44}};
    HSBColorPicker picker{{0, 0, 320, 556}};

    PickerTest() {
        picker.addSubview(&strip);
        picker.addSubview(&field);
        field.setFrame({10, 60, 300, 200});
        field.hue_slider = &hue;
        field.pencolbox = &box;
        strip.hue_slider = &hue;
        strip.satbribox = &field;
        hue.setValue(2.0f / 3.0f);
    }

    ui::TouchSet touch(ui::View& v, float x, float y) {
        return {ui::Touch::atPointInView(&v, {x, y})};
    }
    void expectBox(float r, float g, float b) {
        EXPECT_NEAR(box.backgroundColor().red, r, 1e-5f);
        EXPECT_NEAR(box.backgroundColor().green, g, 1e-5f);
        EXPECT_NEAR(box.backgroundColor().blue, b, 1e-5f);
        EXPECT_EQ(box.backgroundColor().alpha, 1.0f);
    }
};

TEST_F(PickerTest, TheFieldGivesTheColourUnderTheFinger) {
    struct Case {
        float x, y, r, g, b;
    };
    const Case cases[] = {
        {0, 0, 1, 1, 1},                 // top-left: white whatever the hue
        {120, 200, 0, 0, 0},             // bottom edge: black
        {300, 0, 0, 0, 1},               // right edge: saturation 1 at the blue hue
        {150, 100, 0.25f, 0.25f, 0.5f},  // centre: saturation and brightness 0.5
        {450, -100, 0, 0, 1},            // beyond the edges: clamped per component
        {-30, 260, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        field.touchesBegan_withEvent(touch(field, c.x, c.y), nullptr);
        expectBox(c.r, c.g, c.b);
    }
    field.touchesMoved_withEvent(touch(field, 0, 0), nullptr);  // a drag updates it at every move
    expectBox(1, 1, 1);
}

TEST_F(PickerTest, TheStripSetsTheHueFromTheFirstPointOnly) {
    field.clearNeedsDisplay();
    box.setBackgroundColor(gfx::Color::fromRGB(0.2f, 0.4f, 0.6f));
    strip.touchesBegan_withEvent(touch(strip, 0, 10), nullptr);
    EXPECT_EQ(hue.value(), 0.0f);
    EXPECT_TRUE(field.needsDisplayWhole());  // the field is drawn again in the new hue
    expectBox(0.2f, 0.4f, 0.6f);             // the box keeps its colour
    strip.touchesBegan_withEvent(touch(strip, 144, 10), nullptr);
    EXPECT_EQ(hue.value(), 0.5f);
    strip.touchesMoved_withEvent(touch(strip, 200, 10), nullptr);
    EXPECT_EQ(hue.value(), 0.5f);
}

// One image over the whole field, its corners the extremes a touch at the corners gives, and
// no step between neighbouring pixels larger than one level of a byte, so that no block shows
// however far the field is scaled.
TEST_F(PickerTest, TheFieldIsDrawnSmoothAsOneImage) {
    hue.setValue(0.0f);
    RecordingPainter painter;
    field.drawRect(field.bounds(), painter);
    EXPECT_TRUE(painter.fills.empty());
    ASSERT_EQ(painter.images.size(), 1u);
    const gfx::Image& image = painter.images[0].image;
    EXPECT_EQ(painter.images[0].rect, (gfx::Rect{0, 0, 300, 200}));
    const int n = image.width;
    ASSERT_EQ(image.height, n);
    const auto at = [&](int x, int y) { return image.row(y)[x]; };
    EXPECT_EQ(at(0, 0), gfx::kOpaqueWhite);
    EXPECT_EQ(at(n - 1, 0), gfx::makePixel(255, 255, 0, 0));  // the hue itself
    EXPECT_EQ(at(0, n - 1), gfx::kOpaqueBlack);
    unsigned largest = 0;
    for (int y = 1; y < n; ++y) {
        for (int x = 1; x < n; ++x) {
            for (const gfx::Pixel other : {at(x - 1, y), at(x, y - 1)}) {
                const gfx::Pixel p = at(x, y);
                for (const auto channel : {gfx::redOf, gfx::greenOf, gfx::blueOf}) {
                    const unsigned a = channel(p), b = channel(other);
                    largest = std::max(largest, a > b ? a - b : b - a);
                }
            }
        }
    }
    EXPECT_LE(largest, 1u);
    // Drawn in another hue, the image follows.
    hue.setValue(2.0f / 3.0f);
    RecordingPainter again;
    field.drawRect(field.bounds(), again);
    ASSERT_EQ(again.images.size(), 1u);
    EXPECT_EQ(again.images[0].image.row(0)[n - 1], gfx::makePixel(255, 0, 0, 255));
}

TEST_F(PickerTest, TheStripDrawsOneColumnPerPoint) {
    RecordingPainter painter;
    strip.drawRect(strip.bounds(), painter);
    ASSERT_EQ(painter.fills.size(), 288u);
    EXPECT_EQ(painter.fills[0].rect, (gfx::Rect{0, 0, 1, 44}));
    EXPECT_EQ(painter.fills[144].color, gfx::Color::fromHSB(0.5f, 1, 1));
}

}  // namespace
