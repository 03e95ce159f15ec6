// The stroke renderer on a seeded random history: its full redraw is the same picture as the
// strokes laid one by one over fresh backgrounds, and pictures drawn on two threads at once are
// the pictures drawn alone (the server draws them without a lock).
#include "Classes/render/StrokeRenderer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "Classes/render/StrokePicture.h"
#include "platform/graphics/Bitmap.h"
#include "tests/Classes/render/RandomHistory.h"

namespace {

using testsupport::randomHistory;

using Pixels = std::vector<gfx::Pixel>;

constexpr std::int32_t kWidth = StrokePicture::kWidth;
constexpr std::int32_t kHeight = StrokePicture::kHeight;
constexpr std::size_t kPixels = std::size_t(kWidth) * kHeight;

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
