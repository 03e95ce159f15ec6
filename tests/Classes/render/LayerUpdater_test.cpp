// The fast drawing paths against the plain serial redraw, pixel for pixel, on seeded random
// histories: the full redraw in bands on several threads, and the updater's strokes on top and
// redraws from checkpoints through random inserts, late strokes, deletes and replacements on
// every layer, with budgets from none to plenty.
#include "Classes/render/LayerUpdater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Classes/render/RenderWorkers.h"
#include "Classes/render/StrokeRenderer.h"
#include "platform/graphics/Bitmap.h"
#include "tests/Classes/render/RandomHistory.h"

namespace {

using testsupport::keyOf;
using testsupport::randomHistory;
using testsupport::randomStroke;

constexpr std::int32_t kWidth = StrokePicture::kWidth;
constexpr std::int32_t kHeight = StrokePicture::kHeight;
constexpr std::size_t kPixels = std::size_t(kWidth) * kHeight;
constexpr std::size_t kLayerBytes = kPixels * sizeof(gfx::Pixel);

struct Layers {
    std::array<gfx::PixelArray, 3> bitmap{
        gfx::allocatePixels(kPixels), gfx::allocatePixels(kPixels), gfx::allocatePixels(kPixels)};
    StrokeRenderer::Layers get() { return {bitmap[0].get(), bitmap[1].get(), bitmap[2].get()}; }
    bool sameAs(const Layers& other, std::size_t layer) const {
        return std::equal(bitmap[layer].get(), bitmap[layer].get() + kPixels,
                          other.bitmap[layer].get());
    }
};

// Which layers of `got` differ from the serial redraw of the history ("" when none).
std::string differingLayers(const StrokesHistory& history, const Layers& got) {
    static const StrokeRenderer renderer(kWidth, kHeight);
    Layers serial;
    renderer.redraw(history, serial.get());
    std::string out;
    for (std::size_t l = 0; l < 3; ++l)
        if (!got.sameAs(serial, l)) out += std::to_string(l);
    return out;
}

TEST(BandedRedraw, IsTheSerialRedrawForAnyNumberOfBands) {
    const StrokeRenderer renderer(kWidth, kHeight);
    // A few strokes are drawn on the caller alone; many go through every band.
    const StrokesHistory histories[] = {randomHistory(21, 600), randomHistory(22, 3),
                                        randomHistory(23, 150)};
    for (const std::size_t bands : {2u, 3u, 5u, 8u}) {
        RenderWorkers workers(bands);
        ASSERT_EQ(workers.bands(), bands);
        for (const StrokesHistory& history : histories) {
            Layers banded;
            for (gfx::PixelArray& b : banded.bitmap) gfx::fillPixels(b.get(), kPixels, 0x5A5A5A5Au);
            renderer.redraw(history, banded.get(), workers);
            EXPECT_EQ(differingLayers(history, banded), "")
                << bands << " bands, " << history.size() << " strokes";
        }
    }
}

// Two callers on one set of workers at once (two canvases, or pictures drawn on two threads)
// each get their own picture.
TEST(BandedRedraw, TwoCallersAtOnceShareTheWorkers) {
    const StrokeRenderer renderer(kWidth, kHeight);
    RenderWorkers workers(4);
    const StrokesHistory histories[] = {randomHistory(31, 300), randomHistory(32, 300)};
    std::array<Layers, 2> got;
    std::array<std::thread, 2> callers;
    for (std::size_t i = 0; i < 2; ++i)
        callers[i] = std::thread([&, i] {
            for (int round = 0; round < 3; ++round)
                renderer.redraw(histories[i], got[i].get(), workers);
        });
    for (std::thread& t : callers) t.join();
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(differingLayers(histories[i], got[i]), "") << i;
}

TEST(BandedRedraw, AJobThatThrowsIsThrownToTheCallerOnceAllHaveEnded) {
    RenderWorkers workers(4);
    std::atomic<int> ran{0};
    EXPECT_THROW(workers.run(16,
                             [&](std::size_t i) {
                                 ++ran;
                                 if (i == 5) throw std::runtime_error("band");
                             }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 16);
    // The workers still serve the next call.
    ran = 0;
    workers.run(9, [&](std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), 9);
}

// One change of the history, the updater told of it.
struct Step {
    std::mt19937& rng;
    StrokesHistory& history;
    std::int64_t& next;  // client times for strokes on top of everything

    int pick(int n) { return int(rng() % std::uint32_t(n)); }

    StrokesHistory::iterator anyStroke() {
        auto it = history.begin();
        std::advance(it, pick(int(history.size())));
        return it;
    }
    void add(const StrokeKey& key, const KVStroke& s, std::vector<LayerUpdater::Change>& out) {
        const auto held = history.find(key);
        if (held != history.end()) out.push_back({key, held->second.layer, false});
        history[key] = s;
        out.push_back({key, s.layer, true});
    }
    // The kind of change made, for messages; onTop when every new stroke sorts last.
    std::string make(std::vector<LayerUpdater::Change>& out, bool& onTop) {
        onTop = false;
        switch (pick(5)) {
            case 0: {  // after everything, as a live stroke lands
                onTop = true;
                const int n = 1 + pick(3);
                for (int i = 0; i < n; ++i) {
                    KVStroke s = randomStroke(rng);
                    add(StrokeKey(kInitServerTime + 1, next++), s, out);
                }
                return "on top";
            }
            case 1: {  // a late stroke, anywhere in the order
                KVStroke s = randomStroke(rng);
                add(keyOf(s), s, out);
                return "late";
            }
            case 2: {
                const auto it = anyStroke();
                out.push_back({it->first, it->second.layer, false});
                history.erase(it);
                return "delete";
            }
            case 3: {  // the same key, another stroke (maybe on another layer)
                const StrokeKey key = anyStroke()->first;
                add(key, randomStroke(rng), out);
                return "replace";
            }
            default: {  // several at once: a delete and two late ones
                const auto it = anyStroke();
                out.push_back({it->first, it->second.layer, false});
                history.erase(it);
                for (int i = 0; i < 2; ++i) {
                    KVStroke s = randomStroke(rng);
                    add(keyOf(s), s, out);
                }
                return "mixed";
            }
        }
    }
};

TEST(LayerUpdater, EveryChangeLeavesTheLayersOfTheSerialRedraw) {
    const StrokeRenderer renderer(kWidth, kHeight);
    RenderWorkers workers(3);
    const StrokeKey pending(kInitServerTime, INT64_MIN);
    struct Case {
        const char* name;
        std::size_t budget;
        std::size_t gap;
        RenderWorkers* workers;
    } cases[] = {
        {"no checkpoints", 0, 64, &workers},
        {"one a layer", 3 * kLayerBytes, 4, nullptr},
        {"thinned", 12 * kLayerBytes, 2, &workers},
        {"plenty", LayerUpdater::kDefaultBudget, 8, &workers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(91);
        StrokesHistory history = randomHistory(90, 240);
        LayerUpdater updater(renderer, pending, c.budget, c.gap);
        updater.useWorkers(c.workers);
        Layers layers;
        const LayerUpdater::Result full = updater.redraw(history, layers.get());
        EXPECT_TRUE(full.redrawn);
        ASSERT_EQ(differingLayers(history, layers), "");
        for (std::size_t l = 0; l < 3; ++l)
            EXPECT_LE(updater.checkpointCount(l), updater.checkpointsPerLayer());
        if (c.budget > 0) {
            EXPECT_GT(updater.checkpointCount(0), 0u);
        }

        std::int64_t next = 0;
        Step step{rng, history, next};
        for (int i = 0; i < 24; ++i) {
            std::vector<LayerUpdater::Change> changes;
            bool onTop = false;
            const std::string kind = step.make(changes, onTop);
            const LayerUpdater::Result r = updater.update(history, layers.get(), changes);
            ASSERT_EQ(differingLayers(history, layers), "") << "step " << i << ": " << kind;
            if (onTop) {
                EXPECT_FALSE(r.redrawn) << "step " << i;
            }
            for (std::size_t l = 0; l < 3; ++l)
                EXPECT_LE(updater.checkpointCount(l), updater.checkpointsPerLayer());
        }
        // A canvas being opened: hundreds of strokes on top at once, checkpoints taken on the
        // way among them.
        std::vector<LayerUpdater::Change> many;
        for (int i = 0; i < 300; ++i) {
            KVStroke s = randomStroke(rng);
            s.layer = i % 3;
            step.add(StrokeKey(kInitServerTime + 2, i), s, many);
        }
        updater.forget();
        updater.update(history, layers.get(), many);
        ASSERT_EQ(differingLayers(history, layers), "") << "many on top";
        if (c.budget > 0) {
            EXPECT_GT(updater.checkpointCount(1), 0u);
        }
    }
}

// At three pixels a point: the bands and the checkpoints give the serial redraw at that scale,
// and a budget holds as many checkpoints as at one pixel a point.
TEST(LayerUpdater, AtAScaleBandsAndCheckpointsGiveTheSerialRedrawAtThatScale) {
    const StrokeRenderer renderer(kWidth, kHeight, 3.0f);
    const std::size_t n = renderer.pixelCount();
    const auto layersOf = [](std::vector<gfx::Pixel>* l) -> StrokeRenderer::Layers {
        return {l[0].data(), l[1].data(), l[2].data()};
    };
    const auto serialDiffers = [&](const StrokesHistory& history, std::vector<gfx::Pixel>* got) {
        std::vector<gfx::Pixel> serial[3] = {std::vector<gfx::Pixel>(n), std::vector<gfx::Pixel>(n),
                                             std::vector<gfx::Pixel>(n)};
        renderer.redraw(history, layersOf(serial));
        std::string out;
        for (std::size_t l = 0; l < 3; ++l)
            if (got[l] != serial[l]) out += std::to_string(l);
        return out;
    };
    StrokesHistory history = randomHistory(71, 200);
    RenderWorkers workers(5);
    std::vector<gfx::Pixel> layers[3] = {std::vector<gfx::Pixel>(n, 0x5A5A5A5Au),
                                         std::vector<gfx::Pixel>(n, 0x5A5A5A5Au),
                                         std::vector<gfx::Pixel>(n, 0x5A5A5A5Au)};
    renderer.redraw(history, layersOf(layers), workers);
    ASSERT_EQ(serialDiffers(history, layers), "") << "banded";

    const StrokeKey pending(kInitServerTime, INT64_MIN);
    LayerUpdater updater(renderer, pending, 6 * kLayerBytes, 4);
    EXPECT_EQ(updater.checkpointsPerLayer(),
              LayerUpdater(StrokeRenderer(kWidth, kHeight), pending, 6 * kLayerBytes, 4)
                  .checkpointsPerLayer());
    updater.useWorkers(&workers);
    updater.redraw(history, layersOf(layers));
    EXPECT_GT(updater.checkpointCount(0), 0u);
    std::mt19937 rng(72);
    std::int64_t next = 0;
    Step step{rng, history, next};
    for (int i = 0; i < 10; ++i) {
        std::vector<LayerUpdater::Change> changes;
        bool onTop = false;
        const std::string kind = step.make(changes, onTop);
        const LayerUpdater::Result r = updater.update(history, layersOf(layers), changes);
        ASSERT_EQ(serialDiffers(history, layers), "") << "step " << i << ": " << kind;
        // What changed is reported in points, inside the canvas.
        const gfx::Rect dirty = r.dirty(renderer);
        EXPECT_LE(dirty.x + dirty.width, float(kWidth)) << "step " << i;
        EXPECT_LE(dirty.y + dirty.height, float(kHeight)) << "step " << i;
    }
}

// Live strokes drawn on top: every few of them the layer is saved as it stands, so that a late
// change among them is redrawn from near; never the layer a stroke is being painted on.
TEST(LayerUpdater, StrokesOnTopAreSavedAsTheyStandButNotOnThePaintedLayer) {
    const StrokeRenderer renderer(kWidth, kHeight);
    StrokesHistory history;
    for (const auto& [key, s] : randomHistory(6, 150))
        if (key.first != kInitServerTime) history[key] = s;
    LayerUpdater updater(renderer, StrokeKey(kInitServerTime, INT64_MIN),
                         LayerUpdater::kDefaultBudget, 4);
    Layers layers;
    updater.redraw(history, layers.get());
    const std::optional<StrokeKey> before[] = {updater.latestCheckpoint(0),
                                               updater.latestCheckpoint(1)};
    ASSERT_TRUE(before[0] && before[1]);
    updater.setPaintedLayer(0);
    std::mt19937 rng(3);
    StrokeKey last;
    for (int i = 0; i < 20; ++i) {
        KVStroke s = randomStroke(rng);
        s.layer = i % 2;
        last = StrokeKey(200000, i);
        history[last] = s;
        const LayerUpdater::Result r =
            updater.update(history, layers.get(), {{last, s.layer, true}});
        ASSERT_FALSE(r.redrawn);
    }
    EXPECT_EQ(updater.latestCheckpoint(0), before[0]);
    ASSERT_TRUE(updater.latestCheckpoint(1));
    EXPECT_EQ(updater.latestCheckpoint(1)->first, 200000) << "one of the live strokes";
    // A late change among the live strokes, on each layer, from what was saved.
    for (const std::int32_t layer : {0, 1}) {
        KVStroke s = randomStroke(rng);
        s.layer = layer;
        const StrokeKey late(200000, 5 + layer);
        const std::int32_t was = history.at(late).layer;
        history[late] = s;
        updater.update(history, layers.get(), {{late, was, false}, {late, layer, true}});
        ASSERT_EQ(differingLayers(history, layers), "") << "layer " << layer;
    }
}

// Strokes drawn on top report where they changed the layers, so that the display is composed
// only there; the rectangle holds every changed pixel.
TEST(LayerUpdater, StrokesOnTopReportTheRectangleTheyChanged) {
    const StrokeRenderer renderer(kWidth, kHeight);
    StrokesHistory history = randomHistory(5, 100);
    LayerUpdater updater(renderer, StrokeKey(kInitServerTime, INT64_MIN));
    Layers layers, before;
    updater.redraw(history, layers.get());
    for (std::size_t l = 0; l < 3; ++l)
        gfx::copyPixels(before.bitmap[l].get(), layers.bitmap[l].get(), kPixels);

    KVStroke s;
    s.layer = 1;
    s.pen_properties.width = 9;
    s.points_x = {100, 140, 150};
    s.points_y = {200, 210, 260};
    const StrokeKey key(kInitServerTime + 1, 1);
    history[key] = s;
    const LayerUpdater::Result r = updater.update(history, layers.get(), {{key, 1, true}});
    EXPECT_FALSE(r.redrawn);
    EXPECT_TRUE(r.changed[0].empty());
    EXPECT_TRUE(r.changed[2].empty());
    const gfx::PixelRect box = r.changed[1];
    ASSERT_FALSE(box.empty());
    EXPECT_LE(box.x, 95);
    EXPECT_GE(box.x + box.width, 155);
    int changed = 0;
    for (std::int64_t y = 0; y < kHeight; ++y)
        for (std::int64_t x = 0; x < kWidth; ++x) {
            const std::size_t at = std::size_t(y) * kWidth + std::size_t(x);
            if (layers.bitmap[1][at] == before.bitmap[1][at]) continue;
            ++changed;
            EXPECT_TRUE(x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height)
                << x << "," << y;
        }
    EXPECT_GT(changed, 100);
    EXPECT_EQ(differingLayers(history, layers), "");
}

}  // namespace
