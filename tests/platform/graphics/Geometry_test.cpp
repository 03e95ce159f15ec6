// Transforms, colours and the conversions from floats to whole pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"

namespace {

TEST(AffineTransform, TranslateAndScaleActBeforeTheGivenTransform) {
    const gfx::AffineTransform t = gfx::makeTranslation(10, 20);
    // The new step acts on the point first: (0, 0) moves to (1, 2), then by (10, 20) to (11, 22).
    EXPECT_EQ(gfx::apply(gfx::translate(t, 1, 2), {0, 0}), (gfx::Point{11, 22}));
    // (1, 1) is scaled to (2, 3) and then moved to (12, 23). In the other order it would come out
    // as (22, 63).
    EXPECT_EQ(gfx::apply(gfx::scale(t, 2, 3), {1, 1}), (gfx::Point{12, 23}));
    const gfx::AffineTransform s = gfx::makeScale(2, 2);
    EXPECT_EQ(gfx::apply(gfx::translate(s, 1, 1), {0, 0}), (gfx::Point{2, 2}));
    // The display transform of a zoom: s·(q + h) − h + shift.
    gfx::AffineTransform z = gfx::makeTranslation(-100, -50);
    // A point passes these steps from the last to the first: (10, 20) becomes (170, 260), doubles
    // to (340, 520), moves back to (180, 280) and is shifted to (80, 230).
    z = gfx::translate(z, -160, -240);
    z = gfx::scale(z, 2, 2);
    z = gfx::translate(z, 160, 240);
    EXPECT_EQ(gfx::apply(z, {10, 20}), (gfx::Point{2 * 170 - 160 - 100, 2 * 260 - 240 - 50}));
}

TEST(AffineTransform, TheCanvasFlipMapsDrawingPointsToTheirPixels) {
    // One pixel is enough memory for a context declared as 320 by 480, because only its transform
    // is queried and nothing is drawn.
    gfx::Pixel pixel = 0;
    gfx::BitmapContext c(&pixel, 320, 480, 320 * 4);
    c.concatCTM(gfx::makeScale(1.0f, -1.0f));
    c.concatCTM(gfx::makeTranslation(0.0f, -480.0f));
    // The transform takes y to 480 - y, and toPixel turns that back into a row counted from the
    // top: y = 30 becomes 450 and then row 30.
    EXPECT_EQ(c.toPixel({0, 0}), (gfx::Point{0, 0}));
    EXPECT_EQ(c.toPixel({15, 30}), (gfx::Point{15, 30}));
    EXPECT_EQ(c.ctm(), (gfx::AffineTransform{1, 0, 0, -1, 0, 480}));
}

TEST(Color, ComponentsFromHueSaturationBrightness) {
    struct Case {
        float h, s, b;
        std::array<float, 4> rgba;
    };
    // Hue 0 and hue 1 are the same red. A hue of 1/12 lies halfway through the first sixth, so
    // green is at 0.5; a saturation of 0.5 lifts the lowest component to 0.5.
    const Case cases[] = {
        {0.0f, 1.0f, 1.0f, {1, 0, 0, 1}},
        {1.0f, 1.0f, 1.0f, {1, 0, 0, 1}},
        {1.0f / 3, 1.0f, 1.0f, {0, 1, 0, 1}},
        {2.0f / 3, 1.0f, 0.5f, {0, 0, 0.5f, 1}},
        {0.5f, 0.0f, 0.25f, {0.25f, 0.25f, 0.25f, 1}},
        {1.0f / 12, 1.0f, 1.0f, {1, 0.5f, 0, 1}},
        {5.0f / 6, 0.5f, 1.0f, {1, 0.5f, 1, 1}},
    };
    for (const Case& c : cases) {
        const auto got = gfx::Color::fromHSB(c.h, c.s, c.b).components();
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(got[std::size_t(i)], c.rgba[std::size_t(i)], 1e-5) << c.h;
    }
    const auto rgb = gfx::Color::fromRGB(0.1f, 0.2f, 0.3f, 0.4f).components();
    EXPECT_EQ(rgb, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST(Color, HueSaturationBrightnessOfComponents) {
    struct Case {
        std::array<float, 3> rgb;
        float h, s, b;
    };
    // For (1, 0, 0.25) the hue falls just short of red: (0 - 0.25) / 6 is -1/24, which wraps round
    // to 23/24.
    const Case cases[] = {
        {{1, 0, 0}, 0.0f, 1.0f, 1.0f},
        {{0, 1, 0}, 1.0f / 3, 1.0f, 1.0f},
        {{0, 0, 0.5f}, 2.0f / 3, 1.0f, 0.5f},
        {{1, 0.5f, 0}, 1.0f / 12, 1.0f, 1.0f},
        {{1, 0.5f, 1}, 5.0f / 6, 0.5f, 1.0f},
        {{1, 0, 0.25f}, 23.0f / 24, 1.0f, 1.0f},
        // Greys have no hue.
        {{0.25f, 0.25f, 0.25f}, 0.0f, 0.0f, 0.25f},
        {{0, 0, 0}, 0.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // The alpha of 0.5 must have no effect on hue, saturation or brightness.
        const gfx::Color color = gfx::Color::fromRGB(c.rgb[0], c.rgb[1], c.rgb[2], 0.5f);
        const gfx::HSB got = color.toHSB();
        EXPECT_NEAR(got.hue, c.h, 1e-6) << c.h;
        EXPECT_NEAR(got.saturation, c.s, 1e-6) << c.h;
        EXPECT_NEAR(got.brightness, c.b, 1e-6) << c.h;
        const auto back = gfx::Color::fromHSB(got.hue, got.saturation, got.brightness).components();
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c.rgb[i], 1e-5) << c.h;
    }
}

TEST(Color, PremultipliedPixelRoundsAndClamps) {
    EXPECT_EQ(gfx::Color::fromRGB(1, 0, 0, 1).premultipliedPixel(), gfx::makePixel(255, 255, 0, 0));
    EXPECT_EQ(gfx::Color::fromRGB(1, 1, 1, 128 / 255.0f).premultipliedPixel(),
              gfx::makePixel(128, 128, 128, 128));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Red 2 is cut to 1, green -1 and the NaN become 0, and alpha 5 is cut to 1.
    EXPECT_EQ(gfx::Color::fromRGB(2, -1, nan, 5).premultipliedPixel(),
              gfx::makePixel(255, 255, 0, 0));
}

TEST(PixelRect, TruncatesAndCutsWithoutOverflow) {
    const float huge = 1e30f, nan = std::numeric_limits<float>::quiet_NaN();
    // Truncation goes towards zero, so -1.5 becomes -1 and not -2, and a negative height becomes
    // 0.
    EXPECT_EQ(gfx::PixelRect::truncated({2.9f, -1.5f, 4.99f, -3}), (gfx::PixelRect{2, -1, 4, 0}));
    EXPECT_EQ(gfx::PixelRect::truncated({nan, huge, huge, nan}).cutTo(320, 480), gfx::PixelRect{});
    // These values do not fit 32-bit integers. Clamping origin and width separately would put the
    // right edge at -2147483648 + 2147483647 = -1 and lose a rectangle that really covers the
    // whole canvas.
    EXPECT_EQ(gfx::PixelRect::truncated({-3e9f, -3e9f, 6e9f, 6e9f}).cutTo(320, 480),
              (gfx::PixelRect{0, 0, 320, 480}));
    // The right edge 330 is cut to 320, which leaves 10 columns, and likewise for the rows. A
    // rectangle starting at column 320 has nothing left.
    EXPECT_EQ((gfx::PixelRect{310, 470, 20, 20}.cutTo(320, 480)),
              (gfx::PixelRect{310, 470, 10, 10}));
    EXPECT_TRUE((gfx::PixelRect{320, 0, 5, 5}.cutTo(320, 480)).empty());
}

}  // namespace
