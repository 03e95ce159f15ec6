/*
 * Turns changes of a strokes history into drawing on the layer bitmaps, saving copies of a layer
 * on the way so that a later change need not start from the background. A full redraw plans its
 * checkpoints first, then draws the layers in one pass that fills them. An update decides layer by
 * layer between drawing new strokes on top and restarting from a checkpoint. Both count positions
 * in strokes of one layer, in key order, and share the checkpoint lists, sorted by position, and a
 * pool of spare pixel memory that dropped checkpoints feed.
 */
#include "Classes/render/LayerUpdater.h"

#include <algorithm>
#include <utility>

#include "Classes/render/RenderWorkers.h"
#include "platform/graphics/Pixel.h"

namespace {

using BandStroke = StrokeRenderer::BandStroke;
using LayerSave = StrokeRenderer::LayerSave;

bool onLayer(const KVStroke& stroke, std::size_t layer) {
    return stroke.layer >= 0 && std::size_t(stroke.layer) == layer;
}

// An empty rectangle must not count, or its origin would stretch the union. Otherwise {10, 10, 5,
// 5} and {20, 12, 10, 2} give {10, 10, 20, 5}.
gfx::PixelRect unite(const gfx::PixelRect& a, const gfx::PixelRect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const std::int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const std::int64_t x1 = std::max(a.x + a.width, b.x + b.width);
    const std::int64_t y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// A layer's pixels at scale 1: the budget is counted in those, so that it grows with the square
// of the scale and holds as many checkpoints at every scale.
std::size_t pointCount(const StrokeRenderer& renderer) {
    const gfx::Rect canvas = renderer.bounds();
    return std::size_t(canvas.width) * std::size_t(canvas.height);
}

}  // namespace

// One redrawn layer is enough to make the whole canvas dirty, even when the other layers changed
// little or not at all.
gfx::Rect LayerUpdater::Result::dirty(const StrokeRenderer& renderer) const {
    if (redrawn) return renderer.bounds();
    gfx::PixelRect all;
    for (const gfx::PixelRect& r : changed) all = unite(all, r);
    return renderer.pointsOf(all);
}

// A canvas without area would divide by zero, so it gets no checkpoints. With 4-byte pixels, 320 ×
// 480 points and the default budget, 54 layers fit, which leaves 18 for each of three. The gap is
// at least 1 because the doubling in plan() would never advance from 0.
LayerUpdater::LayerUpdater(const StrokeRenderer& renderer, StrokeKey savableFrom,
                           std::size_t budgetBytes, std::size_t nearGap)
    : renderer_(renderer),
      savableFrom_(savableFrom),
      perLayer_(pointCount(renderer) == 0
                    ? 0
                    : budgetBytes / (pointCount(renderer) * sizeof(gfx::Pixel)) /
                          StrokeRenderer::kLayerCount),
      nearGap_(std::max<std::size_t>(nearGap, 1)) {}

void LayerUpdater::forget() {
    for (auto& layer : saved_) {
        for (Checkpoint& c : layer) spare_.push_back(std::move(c.pixels));
        layer.clear();
    }
}

// Forgetting comes first: plan() then counts no old checkpoints against the budget, and memory()
// can reuse their pixels.
LayerUpdater::Result LayerUpdater::redraw(const StrokesHistory& history,
                                          const StrokeRenderer::Layers& layers) {
    forget();
    constexpr std::size_t kLayers = StrokeRenderer::kLayerCount;
    std::array<std::size_t, kLayers> savable{};
    for (const auto& [key, stroke] : history) {
        // The history is sorted by key, so no savable stroke can follow the first one at or after
        // savableFrom_.
        if (!(key < savableFrom_)) break;
        for (std::size_t l = 0; l < kLayers; ++l) savable[l] += onLayer(stroke, l) ? 1 : 0;
    }
    std::array<std::vector<std::size_t>, kLayers> planned;
    for (std::size_t l = 0; l < kLayers; ++l) planned[l] = plan(l, 0, savable[l]);

    std::vector<BandStroke> strokes;
    strokes.reserve(history.size());
    std::vector<LayerSave> saves;
    std::array<std::size_t, kLayers> position{}, next{};
    BandStroke band;
    for (const auto& [key, stroke] : history) {
        if (stroke.layer < 0 || std::size_t(stroke.layer) >= kLayers) continue;
        const std::size_t l = std::size_t(stroke.layer);
        if (renderer_.bandStrokeOf(stroke, band)) strokes.push_back(band);
        // A stroke that yields nothing to draw still counts, since the planned positions were
        // counted over the layer's strokes, drawable or not.
        ++position[l];
        if (next[l] < planned[l].size() && planned[l][next[l]] == position[l]) {
            ++next[l];
            // The checkpoint is filed before its pixels exist; draw() fills them once the first
            // strokes.size() queued strokes are done. The pointer is taken before the move, and
            // the buffer has to stay alive until then.
            Checkpoint c{key, position[l], memory()};
            saves.push_back({strokes.size(), l, c.pixels.get()});
            saved_[l].push_back(std::move(c));
        }
    }
    renderer_.fillBackgrounds(layers);
    draw(strokes, saves, layers);
    Result result;
    result.redrawn = true;
    for (gfx::PixelRect& r : result.changed) r = {0, 0, renderer_.width(), renderer_.height()};
    return result;
}

// Each layer is handled alone, starting from the smallest key changed on it. A removal rules out
// drawing on top, so a stroke replaced under the same key, reported as removed and added, leads to
// a redraw.
LayerUpdater::Result LayerUpdater::update(const StrokesHistory& history,
                                          const StrokeRenderer::Layers& layers,
                                          const std::vector<Change>& changes) {
    Result result;
    for (std::size_t l = 0; l < StrokeRenderer::kLayerCount; ++l) {
        std::vector<StrokeKey> added;
        bool any = false, removed = false;
        StrokeKey from;
        for (const Change& c : changes) {
            if (!(c.layer >= 0 && std::size_t(c.layer) == l)) continue;
            from = any ? std::min(from, c.key) : c.key;
            any = true;
            if (c.added)
                added.push_back(c.key);
            else
                removed = true;
        }
        if (!any) continue;
        // On top when every stroke of the layer from the earliest change on is a new one.
        std::sort(added.begin(), added.end());
        std::vector<BandStroke> strokes;
        bool onTop = !removed;
        BandStroke band;
        // The walk stops at the first older stroke, because a new one beneath it cannot simply be
        // painted over it. The strokes gathered by then are not used; the redraw collects its own.
        for (auto it = history.lower_bound(from); onTop && it != history.end(); ++it) {
            if (!onLayer(it->second, l)) continue;
            if (!std::binary_search(added.begin(), added.end(), it->first))
                onTop = false;
            else if (renderer_.bandStrokeOf(it->second, band))
                strokes.push_back(band);
        }
        // Many strokes on top (a canvas being opened) are drawn by the pass that takes
        // checkpoints, so that later changes among them find one near.
        if (!onTop || strokes.size() > kOnTopAtMost) {
            redrawLayerFrom(history, layers, l, from, result);
            continue;
        }
        // The checkpoints stand before the new strokes and stay true.
        draw(strokes, {}, layers);
        for (const BandStroke& s : strokes)
            result.changed[l] = unite(result.changed[l], renderer_.reachOf(*s.stroke));
        saveEnd(history, layers, l);
    }
    return result;
}

// Walks only the strokes after the latest checkpoint, so the cost follows what was added since.
// With a gap of 64 and that checkpoint at 200, nothing is saved until the layer's end reaches 264.
void LayerUpdater::saveEnd(const StrokesHistory& history, const StrokeRenderer::Layers& layers,
                           std::size_t layer) {
    std::vector<Checkpoint>& kept = saved_[layer];
    // A layer without checkpoints gets them from its next redraw: counting its strokes from
    // the beginning here would cost every merge the whole history.
    if (perLayer_ == 0 || kept.empty() || int(layer) == paintedLayer_) return;
    std::size_t position = kept.back().position;
    StrokeKey last = kept.back().last;
    for (auto it = history.upper_bound(last); it != history.end(); ++it) {
        if (!onLayer(it->second, layer)) continue;
        if (!(it->first < savableFrom_)) return;  // painted here, not drawn as a redraw draws it
        ++position;
        last = it->first;
    }
    if (position - kept.back().position < nearGap_) return;
    // Between strokes that should land in a blink, no memory is asked of the system (a large
    // allocation may first sweep every small block freed): an old checkpoint gives its own.
    if (spare_.empty()) {
        if (kept.size() < 2) return;
        thinOne(layer);
    }
    // The range holds one position, so this plans a single checkpoint; the call is there to thin
    // the old ones until it fits.
    if (plan(layer, position - 1, position).empty()) return;
    Checkpoint c{last, position, memory()};
    gfx::copyPixels(c.pixels.get(), layers[layer], renderer_.pixelCount());
    kept.push_back(std::move(c));
}

// Checkpoints holding the earliest changed stroke go first, so whichever is last afterwards still
// shows a true state to start from.
void LayerUpdater::redrawLayerFrom(const StrokesHistory& history,
                                   const StrokeRenderer::Layers& layers, std::size_t layer,
                                   const StrokeKey& from, Result& result) {
    dropFrom(layer, from);
    gfx::Pixel* bitmap = layers[layer];
    StrokesHistory::const_iterator start = history.begin();
    std::size_t position = 0;
    if (!saved_[layer].empty()) {
        const Checkpoint& c = saved_[layer].back();
        // The copy, the start and the position are taken before plan() runs, because plan() may
        // drop this very checkpoint to meet the budget.
        gfx::copyPixels(bitmap, c.pixels.get(), renderer_.pixelCount());
        start = history.upper_bound(c.last);
        position = c.position;
    } else {
        renderer_.fillBackground(bitmap, layer);
    }
    // Counting goes on from the checkpoint's position, which keeps positions absolute within the
    // layer rather than relative to the start.
    std::size_t savable = position;
    for (auto it = start; it != history.end() && it->first < savableFrom_; ++it)
        savable += onLayer(it->second, layer) ? 1 : 0;
    const std::vector<std::size_t> planned = plan(layer, position, savable);

    std::vector<BandStroke> strokes;
    std::vector<LayerSave> saves;
    std::size_t next = 0;
    BandStroke band;
    for (auto it = start; it != history.end(); ++it) {
        if (!onLayer(it->second, layer)) continue;
        if (renderer_.bandStrokeOf(it->second, band)) strokes.push_back(band);
        ++position;
        if (next < planned.size() && planned[next] == position) {
            ++next;
            Checkpoint c{it->first, position, memory()};
            saves.push_back({strokes.size(), layer, c.pixels.get()});
            saved_[layer].push_back(std::move(c));
        }
    }
    draw(strokes, saves, layers);
    result.changed[layer] = {0, 0, renderer_.width(), renderer_.height()};
    result.redrawn = true;
}

// With a gap of 64, from 0 and 300 savable strokes, the steps back are 0, 64, 128 and 256, giving
// 44, 172, 236 and 300 after the reversal. Callers compare these in ascending order as they draw.
std::vector<std::size_t> LayerUpdater::plan(std::size_t layer, std::size_t from,
                                            std::size_t savable) {
    std::vector<std::size_t> planned;
    if (perLayer_ == 0 || savable <= from) return planned;
    // The end of the savable strokes, then gaps doubling going back.
    for (std::size_t back = 0; back < savable - from; back = back == 0 ? nearGap_ : 2 * back)
        planned.push_back(savable - back);
    std::reverse(planned.begin(), planned.end());
    std::vector<Checkpoint>& kept = saved_[layer];
    // Too many: the new ones nearest the end matter most; the old ones are thinned where they
    // stand closest together, then the farthest new ones go.
    while (kept.size() + planned.size() > perLayer_) {
        if (kept.size() >= 2) {
            thinOne(layer);
        } else if (planned.size() > 1) {
            planned.erase(planned.begin());
        } else {
            // Reached with one old and one new checkpoint and room for one; the new one stands
            // later, so it wins. As perLayer_ is at least 1 here, the loop ends with a position
            // still planned.
            spare_.push_back(std::move(kept.front().pixels));
            kept.clear();
        }
    }
    return planned;
}

// Measures the gap that dropping a checkpoint would leave between its neighbours, with 0 standing
// before the first. For 100, 164, 228 and 300 the gaps are 164, 128 and 136, so 164 goes. On a tie
// the earliest goes.
void LayerUpdater::thinOne(std::size_t layer) {
    std::vector<Checkpoint>& kept = saved_[layer];
    std::size_t best = 0, bestGap = SIZE_MAX;
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        const std::size_t prev = i == 0 ? 0 : kept[i - 1].position;
        const std::size_t gap = kept[i + 1].position - prev;
        if (gap < bestGap) best = i, bestGap = gap;
    }
    spare_.push_back(std::move(kept[best].pixels));
    kept.erase(kept.begin() + std::ptrdiff_t(best));
}

// A checkpoint whose last key equals the changed key goes too, since it already includes that
// stroke. Popping from the back suffices because keys rise with position.
void LayerUpdater::dropFrom(std::size_t layer, const StrokeKey& key) {
    std::vector<Checkpoint>& all = saved_[layer];
    while (!all.empty() && !(all.back().last < key)) {
        spare_.push_back(std::move(all.back().pixels));
        all.pop_back();
    }
}

// Reused memory still holds an old picture, so whoever takes it must overwrite all of it.
gfx::PixelArray LayerUpdater::memory() {
    if (spare_.empty()) return gfx::allocatePixels(renderer_.pixelCount());
    gfx::PixelArray pixels = std::move(spare_.back());
    spare_.pop_back();
    return pixels;
}

void LayerUpdater::draw(const std::vector<BandStroke>& strokes, const std::vector<LayerSave>& saves,
                        const StrokeRenderer::Layers& layers) const {
    if (workers_ != nullptr) {
        renderer_.drawBanded(strokes, saves, layers, *workers_);
        return;
    }
    RenderWorkers serial(1);
    renderer_.drawBanded(strokes, saves, layers, serial);
}
