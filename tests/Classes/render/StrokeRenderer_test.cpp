// The stroke renderer on tiny pictures at two pixels a point, checked pixel by pixel, and on a
// seeded random history at several scales: its full redraw is the same picture as the strokes
// laid one by one over fresh backgrounds, a rectangle drawn alone is that rectangle of the full
// redraw, and pictures drawn on two threads at once are the pictures drawn alone (the server
// draws them without a lock).
#include "Classes/render/StrokeRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "Classes/render/RenderWorkers.h"
#include "Classes/render/StrokePicture.h"
#include "platform/graphics/Bitmap.h"
#include "tests/Classes/render/RandomHistory.h"

namespace {

using testsupport::randomHistory;

using Pixels = std::vector<gfx::Pixel>;

constexpr std::int32_t kWidth = StrokePicture::kWidth;
constexpr std::int32_t kHeight = StrokePicture::kHeight;
constexpr std::size_t kPixels = std::size_t(kWidth) * kHeight;

// The layers and the display of one renderer's bitmaps.
struct Bitmaps {
    std::size_t pixels;
    std::array<gfx::PixelArray, 3> layer;
    gfx::PixelArray display;

    explicit Bitmaps(const StrokeRenderer& renderer = StrokeRenderer(kWidth, kHeight))
        : pixels(renderer.pixelCount()),
          layer{gfx::allocatePixels(pixels), gfx::allocatePixels(pixels),
                gfx::allocatePixels(pixels)},
          display(gfx::allocatePixels(pixels)) {}

    StrokeRenderer::Layers layers() { return {layer[0].get(), layer[1].get(), layer[2].get()}; }
    StrokeRenderer::ConstLayers constLayers() const {
        return {layer[0].get(), layer[1].get(), layer[2].get()};
    }
};

Pixels copyOf(const gfx::Pixel* p, std::size_t pixels = kPixels) {
    return Pixels(p, p + pixels);
}

// The rectangle r (bitmap pixels) of a bitmap `width` pixels wide.
Pixels cutOf(const gfx::Pixel* p, std::int32_t width, const gfx::PixelRect& r) {
    Pixels out;
    for (std::int64_t y = r.y; y < r.y + r.height; ++y)
        out.insert(out.end(), p + y * width + r.x, p + y * width + r.x + r.width);
    return out;
}

// Ink of a channel: 0 for none, 255 for full.
int inkOf(gfx::Pixel p) {
    return 255 - int(gfx::redOf(p));
}

// Hand-checked pixels at two pixels a point: the stroke's edges fall on pixel edges at the
// scale, its width and its caps are twice as wide, and a rectangle of points composes the
// pixels it covers at the scale.
TEST(StrokeRenderer, TinyPicturesAtTwoPixelsAPoint) {
    const StrokeRenderer renderer(kWidth, kHeight, 2.0f);
    ASSERT_EQ(renderer.width(), 2 * kWidth);
    ASSERT_EQ(renderer.height(), 2 * kHeight);
    KVStroke line;
    line.layer = 0;
    line.pen_properties.color = std::int32_t(0xFF000000u);
    line.pen_properties.width = 2;
    line.pen_properties.density = 255;
    line.points_x = {10, 20};  // pixels 20 to 40 at the scale
    line.points_y = {10, 10};  // rows 18 to 21 covered whole, 2 pixels either side of 20
    KVStroke tap = line;
    tap.pen_properties.width = 3;
    tap.points_x = {50};
    tap.points_y = {50};
    StrokesHistory history;
    history[StrokeKey(1, 1)] = line;
    history[StrokeKey(2, 2)] = tap;
    Bitmaps b(renderer);
    renderer.redraw(history, b.layers());
    const auto at = [&](int x, int y) { return inkOf(b.layer[0][std::size_t(y) * 640 + x]); };
    constexpr int kPartly = -1;  // strictly between none and full
    const struct {
        int x, y, ink;
    } probes[] = {
        {30, 17, 0},   {30, 18, 255},     {30, 21, 255},       {30, 22, 0},  // across the line
        {20, 19, 255}, {39, 20, 255},                                        // its ends
        {40, 19, 255}, {41, 19, kPartly}, {43, 20, 0},                       // its cap, radius 2
        {99, 99, 255}, {101, 100, 255},   {102, 100, kPartly},               // the tap, radius 3
        {95, 100, 0},  {100, 104, 0},     {15, 19, 0},         {60, 60, 0},
    };
    for (const auto& p : probes) {
        if (p.ink == kPartly) {
            EXPECT_GT(at(p.x, p.y), 0) << p.x << "," << p.y;
            EXPECT_LT(at(p.x, p.y), 255) << p.x << "," << p.y;
        } else {
            EXPECT_EQ(at(p.x, p.y), p.ink) << p.x << "," << p.y;
        }
    }

    // The display composed in a rectangle of points changes the pixels it covers at the scale
    // and no others.
    gfx::fillPixels(b.display.get(), b.pixels, 0x01020304u);
    renderer.composeLayers(b.constLayers(), b.display.get(), {15, 9, 2, 1});
    const auto shown = [&](int x, int y) { return b.display[std::size_t(y) * 640 + x]; };
    EXPECT_EQ(shown(30, 18), gfx::kOpaqueBlack);
    EXPECT_EQ(shown(33, 19), gfx::kOpaqueBlack);
    EXPECT_EQ(shown(29, 18), 0x01020304u);
    EXPECT_EQ(shown(34, 18), 0x01020304u);
    EXPECT_EQ(shown(30, 17), 0x01020304u);
    EXPECT_EQ(shown(30, 20), 0x01020304u);
}

TEST(StrokeRenderer, FullRedrawIsTheStrokesLaidOneByOneOnFreshBackgrounds) {
    const StrokesHistory history = randomHistory(7, 400);
    for (const float scale : {1.0f, 2.0f, 3.0f}) {
        SCOPED_TRACE(scale);
        const StrokeRenderer renderer(kWidth, kHeight, scale);
        const gfx::Rect all = renderer.bounds();
        const std::size_t n = renderer.pixelCount();

        // Whatever the layers held before, the redraw starts from the backgrounds.
        Bitmaps redrawn(renderer);
        for (gfx::PixelArray& layer : redrawn.layer) gfx::fillPixels(layer.get(), n, 0x12345678u);
        renderer.redraw(history, redrawn.layers());
        renderer.composeLayers(redrawn.constLayers(), redrawn.display.get(), all);

        Bitmaps laid(renderer);
        gfx::fillPixels(laid.layer[0].get(), n, gfx::kOpaqueWhite);
        gfx::fillPixels(laid.layer[1].get(), n, gfx::kOpaqueWhite);
        gfx::fillPixels(laid.layer[2].get(), n, gfx::kOpaqueBlack);
        int drawn = 0;
        for (const auto& [key, stroke] : history) {
            if (stroke.layer < 0 || stroke.layer > 2) continue;
            renderer.drawStroke(laid.layer[std::size_t(stroke.layer)].get(), stroke);
            ++drawn;
        }
        renderer.composeLayers(laid.constLayers(), laid.display.get(), all);
        ASSERT_GT(drawn, 200);
        ASSERT_LT(drawn, int(history.size()));

        const gfx::Pixel backgrounds[] = {gfx::kOpaqueWhite, gfx::kOpaqueWhite, gfx::kOpaqueBlack};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(copyOf(laid.layer[i].get(), n) != Pixels(n, backgrounds[i]))
                << "layer " << i;
            EXPECT_TRUE(copyOf(redrawn.layer[i].get(), n) == copyOf(laid.layer[i].get(), n))
                << "layer " << i;
        }
        EXPECT_TRUE(copyOf(redrawn.display.get(), n) == copyOf(laid.display.get(), n));

        // Further strokes on top of the redrawn layers are the picture of the longer history.
        StrokesHistory longer = history;
        std::int64_t next = 0;
        for (const auto& [key, stroke] : randomHistory(8, 50)) {
            longer[StrokeKey(kInitServerTime + 1, next++)] = stroke;
            renderer.drawOnLayer(stroke, redrawn.layers());
        }
        renderer.redraw(longer, laid.layers());
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(copyOf(redrawn.layer[i].get(), n) == copyOf(laid.layer[i].get(), n))
                << "layer " << i;
    }
}

// What the deep zoom draws: a rectangle of the canvas alone, at any scale, in bands, from the
// strokes that reach it, is pixel for pixel that rectangle of the full redraw at that scale;
// and its display composes to the same pixels.
TEST(StrokeRenderer, ARectangleDrawnAloneIsThatRectangleOfTheFullRedraw) {
    const StrokesHistory history = randomHistory(17, 500);
    RenderWorkers workers(4);
    const struct {
        float scale;
        gfx::Rect clip;  // points
    } cases[] = {
        {1.0f, {0, 0, 320, 480}},           // the whole canvas: the full redraw itself
        {2.0f, {100, 150, 37, 51}},         // inside
        {3.0f, {-10, 400, 60, 200}},        // over two edges: cut to the canvas
        {4.0f, {150.25f, 0.5f, 9.5f, 13}},  // not on whole points: the pixels that cover it
        {2.5f, {33, 77, 20, 20}},           // a scale between whole numbers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << " " << c.clip.x << "," << c.clip.y);
        const StrokeRenderer whole(kWidth, kHeight, c.scale);
        Bitmaps full(whole);
        whole.redraw(history, full.layers());
        whole.composeLayers(full.constLayers(), full.display.get(), whole.bounds());

        const StrokeRenderer part = whole.within(c.clip);
        const gfx::PixelRect window = part.window();
        ASSERT_FALSE(window.empty());
        // The pixels that cover the clip, cut to the canvas.
        EXPECT_LE(window.x, std::max(0.0, std::floor(double(c.clip.x) * c.scale)));
        EXPECT_GE(
            window.x + window.width,
            std::min<double>(whole.width(), std::ceil(double(c.clip.x + c.clip.width) * c.scale)));
        Bitmaps got(part);
        for (gfx::PixelArray& layer : got.layer)
            gfx::fillPixels(layer.get(), got.pixels, 0x5A5A5A5Au);
        part.redraw(history, got.layers(), workers);
        part.composeLayers(got.constLayers(), got.display.get(), part.bounds());
        for (std::size_t l = 0; l < 3; ++l)
            EXPECT_TRUE(copyOf(got.layer[l].get(), got.pixels) ==
                        cutOf(full.layer[l].get(), whole.width(), window))
                << "layer " << l;
        EXPECT_TRUE(copyOf(got.display.get(), got.pixels) ==
                    cutOf(full.display.get(), whole.width(), window));
    }
}

// A stroke painted point by point at a scale (each new piece's rectangle restored, then the
// stroke so far drawn inside it) ends as its replay at that scale, mid-stroke and at the end.
TEST(StrokeRenderer, AStrokePaintedPieceByPieceIsItsReplayAtEveryScale) {
    std::mt19937 rng(41);
    for (const float scale : {2.0f, 3.0f}) {
        SCOPED_TRACE(scale);
        const StrokeRenderer renderer(kWidth, kHeight, scale);
        const std::size_t n = renderer.pixelCount();
        Bitmaps b(renderer);
        renderer.redraw(randomHistory(3, 120), b.layers());
        const Pixels before = copyOf(b.layer[1].get(), n);
        KVStroke s;
        s.layer = 1;
        s.pen_properties.color = std::int32_t(0xFF3060A0u);
        s.pen_properties.width = 13;
        s.pen_properties.density = 170;
        std::int32_t x = 160, y = 240;
        s.points_x.push_back(x);
        s.points_y.push_back(y);
        for (int i = 0; i < 60; ++i) {
            const std::int32_t px = x, py = y;
            x += int(rng() % 33) - 16, y += int(rng() % 33) - 16;
            s.points_x.push_back(x);
            s.points_y.push_back(y);
            const std::int32_t m = s.pen_properties.width / 2 + 1;
            const gfx::Rect r{float(std::min(x, px) - m), float(std::min(y, py) - m),
                              float(std::abs(x - px) + 2 * m + 1),
                              float(std::abs(y - py) + 2 * m + 1)};
            const gfx::PixelRect cut = renderer.pixelsOf(r);
            for (std::int64_t row = cut.y; row < cut.y + cut.height; ++row)
                gfx::copyPixels(b.layer[1].get() + row * renderer.width() + cut.x,
                                before.data() + row * renderer.width() + cut.x,
                                std::size_t(cut.width));
            renderer.drawStrokeWithin(b.layer[1].get(), s.pen_properties, s.points_x.data(),
                                      s.points_y.data(), s.points_x.size(), r);
            if (i % 20 != 19) continue;
            Pixels replay = before;
            renderer.drawStroke(replay.data(), s);
            ASSERT_TRUE(copyOf(b.layer[1].get(), n) == replay) << "after point " << i;
        }
    }
}

TEST(StrokePicture, StrokesDrawnOnTopGiveThePictureOfTheWholeHistory) {
    const StrokesHistory whole = randomHistory(21, 300);
    StrokesHistory before, after;
    std::size_t i = 0;
    for (const auto& entry : whole) (i++ < 200 ? before : after).insert(entry);
    StrokePicture picture(before);
    const Pixels earlier = copyOf(picture.display());
    picture.drawOnTop(after);
    const StrokePicture full(whole);
    EXPECT_TRUE(copyOf(picture.display()) != earlier);
    EXPECT_TRUE(copyOf(picture.display()) == copyOf(full.display()));
    for (std::size_t l = 0; l < 3; ++l)
        EXPECT_TRUE(copyOf(picture.layers()[l]) == copyOf(full.layers()[l])) << "layer " << l;
}

// The server's pictures are drawn in bands on workers: the same pixels as drawn on one thread,
// whole and with strokes added on top, at one and at three pixels a point.
TEST(StrokePicture, InBandsIsPixelForPixelThePictureDrawnOnOneThread) {
    const StrokesHistory whole = randomHistory(23, 400);
    StrokesHistory before, after;
    std::size_t i = 0;
    for (const auto& entry : whole) (i++ < 300 ? before : after).insert(entry);
    RenderWorkers workers(4);
    for (const int scale : {1, 3}) {
        SCOPED_TRACE(scale);
        const StrokePicture serial(whole, scale, nullptr);
        const std::size_t n = serial.renderer().pixelCount();
        const StrokePicture banded(whole, scale, &workers);
        StrokePicture topped(before, scale, &workers);
        topped.drawOnTop(after);
        for (const StrokePicture* got : {&banded, static_cast<const StrokePicture*>(&topped)}) {
            EXPECT_TRUE(copyOf(got->display(), n) == copyOf(serial.display(), n));
            for (std::size_t l = 0; l < 3; ++l)
                EXPECT_TRUE(copyOf(got->layers()[l], n) == copyOf(serial.layers()[l], n))
                    << "layer " << l;
        }
    }
}

TEST(StrokeRenderer, PicturesOnTwoThreadsAtOnceAreThePicturesDrawnAlone) {
    const StrokesHistory histories[] = {randomHistory(11, 300), randomHistory(12, 300)};
    const Pixels alone[] = {copyOf(StrokePicture(histories[0]).display()),
                            copyOf(StrokePicture(histories[1]).display())};
    ASSERT_TRUE(alone[0] != alone[1]);

    constexpr int kRounds = 4;
    std::array<std::vector<Pixels>, 2> together;
    const auto drawRounds = [&](std::size_t which) {
        StrokePicture picture;
        for (int round = 0; round < kRounds; ++round) {
            picture.draw(histories[which]);
            together[which].push_back(copyOf(picture.display()));
        }
    };
    std::thread first(drawRounds, 0), second(drawRounds, 1);
    first.join();
    second.join();
    for (std::size_t which = 0; which < 2; ++which)
        for (const Pixels& got : together[which]) EXPECT_TRUE(got == alone[which]) << which;
}

}  // namespace
