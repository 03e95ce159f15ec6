// The stroke renderer on a seeded random history: its full redraw is the same picture as the
// strokes laid one by one over fresh backgrounds, and pictures drawn on two threads at once are
// the pictures drawn alone (the server draws them without a lock).
#include "Classes/StrokeRenderer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "Classes/StrokePicture.h"
#include "platform/graphics/Bitmap.h"

namespace {

using Pixels = std::vector<gfx::Pixel>;

constexpr std::int32_t kWidth = StrokePicture::kWidth;
constexpr std::int32_t kHeight = StrokePicture::kHeight;
constexpr std::size_t kPixels = std::size_t(kWidth) * kHeight;

// Strokes of every kind a history holds: all three layers and some that do not exist, widths
// 1 to 25, densities 0 to 255, any colour word (black and white among them), one-point taps,
// long finger drags and points beyond the canvas; keys as the server gives them, and some not
// returned yet. Only raw generator output is used, so the history is the same everywhere.
StrokesHistory randomHistory(std::uint32_t seed, int count) {
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return int(rng() % std::uint32_t(n)); };
    const std::int32_t layers[] = {0, 1, 2, 0, 1, 2, 0, 1, 2, -1, 3, 7};
    const std::int32_t colors[] = {std::int32_t(0xFF000000u), -1, 0};
    StrokesHistory history;
    for (int i = 0; i < count; ++i) {
        KVStroke s;
        s.client_time = 1000 + pick(5000);
        s.server_time = pick(4) == 0 ? 0 : 1 + pick(100000);
        s.layer = layers[pick(12)];
        s.pen_properties.width = 1 + pick(25);
        s.pen_properties.density = pick(8) == 0 ? 255 : pick(256);
        s.pen_properties.color = pick(3) == 0 ? colors[pick(2)] : std::int32_t(rng());
        const int points = pick(5) == 0 ? 1 : 2 + pick(40);
        std::int32_t x = pick(kWidth + 40) - 20, y = pick(kHeight + 40) - 20;
        for (int p = 0; p < points; ++p) {
            s.points_x.push_back(x);
            s.points_y.push_back(y);
            x += pick(33) - 16, y += pick(33) - 16;
        }
        const std::int64_t server = s.server_time == 0 ? kInitServerTime : s.server_time;
        history[StrokeKey(server, s.client_time)] = s;
    }
    return history;
}

struct Bitmaps {
    std::array<gfx::PixelArray, 3> layer{gfx::allocatePixels(kPixels), gfx::allocatePixels(kPixels),
                                         gfx::allocatePixels(kPixels)};
    gfx::PixelArray display = gfx::allocatePixels(kPixels);

    StrokeRenderer::Layers layers() { return {layer[0].get(), layer[1].get(), layer[2].get()}; }
    StrokeRenderer::ConstLayers constLayers() const {
        return {layer[0].get(), layer[1].get(), layer[2].get()};
    }
};

Pixels copyOf(const gfx::Pixel* p) {
    return Pixels(p, p + kPixels);
}

TEST(StrokeRenderer, FullRedrawIsTheStrokesLaidOneByOneOnFreshBackgrounds) {
    const StrokesHistory history = randomHistory(7, 400);
    const StrokeRenderer renderer(kWidth, kHeight);
    const gfx::Rect all = renderer.bounds();

    // Whatever the layers held before, the redraw starts from the backgrounds.
    Bitmaps redrawn;
    for (gfx::PixelArray& layer : redrawn.layer) gfx::fillPixels(layer.get(), kPixels, 0x12345678u);
    renderer.redraw(history, redrawn.layers());
    renderer.composeLayers(redrawn.constLayers(), redrawn.display.get(), all);

    Bitmaps laid;
    gfx::fillPixels(laid.layer[0].get(), kPixels, gfx::kOpaqueWhite);
    gfx::fillPixels(laid.layer[1].get(), kPixels, gfx::kOpaqueWhite);
    gfx::fillPixels(laid.layer[2].get(), kPixels, gfx::kOpaqueBlack);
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
        EXPECT_TRUE(copyOf(laid.layer[i].get()) != Pixels(kPixels, backgrounds[i]))
            << "layer " << i;
        EXPECT_TRUE(copyOf(redrawn.layer[i].get()) == copyOf(laid.layer[i].get())) << "layer " << i;
    }
    EXPECT_TRUE(copyOf(redrawn.display.get()) == copyOf(laid.display.get()));

    // Further strokes on top of the redrawn layers are the picture of the longer history.
    StrokesHistory longer = history;
    std::int64_t next = 0;
    for (const auto& [key, stroke] : randomHistory(8, 50)) {
        longer[StrokeKey(kInitServerTime + 1, next++)] = stroke;
        renderer.drawOnLayer(stroke, redrawn.layers());
    }
    renderer.redraw(longer, laid.layers());
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(copyOf(redrawn.layer[i].get()) == copyOf(laid.layer[i].get())) << "layer " << i;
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
