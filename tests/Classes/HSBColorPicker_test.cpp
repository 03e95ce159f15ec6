// The picker's field and strip: the colours they give under a touch and what they draw.
#include "Classes/HSBColorPicker.h"

#include <gtest/gtest.h>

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

TEST_F(PickerTest, TheFieldIsDrawnAsFiftyByFiftyCells) {
    hue.setValue(0.0f);
    RecordingPainter painter;
    field.drawRect(field.bounds(), painter);
    ASSERT_GE(painter.fills.size(), 2500u);
    const RecordingPainter::Fill& first = painter.fills.front();
    EXPECT_EQ(first.rect, (gfx::Rect{0, 0, 6, 4}));
    EXPECT_EQ(first.color, gfx::Color::fromHSB(0, 0, 1));
    const RecordingPainter::Fill& topRight = painter.fills[49];
    EXPECT_NEAR(topRight.rect.x, 294.0f, 1e-3f);
    EXPECT_EQ(topRight.color, gfx::Color::fromHSB(0, topRight.rect.x / 300.0f, 1));
    EXPECT_NEAR(topRight.rect.x / 300.0f, 0.98f, 1e-5f);
}

TEST_F(PickerTest, TheStripDrawsOneColumnPerPoint) {
    RecordingPainter painter;
    strip.drawRect(strip.bounds(), painter);
    ASSERT_EQ(painter.fills.size(), 288u);
    EXPECT_EQ(painter.fills[0].rect, (gfx::Rect{0, 0, 1, 44}));
    EXPECT_EQ(painter.fills[144].color, gfx::Color::fromHSB(0.5f, 1, 1));
}

}  // namespace
