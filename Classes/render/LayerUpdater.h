// Keeps the three layer bitmaps of a canvas equal to its strokes history at the cost of what
// changed: a full redraw in bands on every core; strokes that sort after everything on their
// layer drawn on top (the layer saved as it stands every so often); any other change redrawn from
// the nearest saved state of that layer before it (a checkpoint), within a memory budget. Every
// path gives the pixels of the plain serial redraw. Owns the checkpoints; the layers are the
// caller's, lent for each call. One thread at a time (the canvas's user-interface thread); the
// drawing itself fans out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Classes/KVStroke.h"
#include "Classes/render/StrokeRenderer.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"

class RenderWorkers;

class LayerUpdater {
  public:
    // The budget of the saved states when none is given: some fifty layers of 320 × 480. Every
    // budget is bytes at scale 1: at scale s the checkpoints take s² times as much.
    static constexpr std::size_t kDefaultBudget = 32u << 20;
    // Near the end of a layer's order checkpoints stand this many strokes apart; farther back
    // the gaps double, so that a change redraws at most about twice the strokes after it.
    static constexpr std::size_t kNearGap = 64;
    // At most this many new strokes of a layer are drawn on top as they stand; more are drawn
    // from the layer's last checkpoint before them, taking checkpoints on the way.
    static constexpr std::size_t kOnTopAtMost = 64;

    // A stroke of the history that changed: filed at `key` on `layer` (as it was for one that
    // left, as it is for one that came). A stroke whose layer changed is two changes.
    struct Change {
        StrokeKey key;
        std::int32_t layer = 0;
        bool added = false;  // false: it left the history
    };

    // What a call drew, for callers that show the layers: the rectangle of each layer that may
    // differ (bitmap pixels; empty for a layer left alone), and whether any layer was redrawn
    // beyond strokes on top.
    struct Result {
        std::array<gfx::PixelRect, StrokeRenderer::kLayerCount> changed{};
        bool redrawn = false;
        // Everything when a layer was redrawn, else the union of the changed rectangles, in
        // canvas points.
        gfx::Rect dirty(const StrokeRenderer& renderer) const;
    };

    // Strokes filed at or after savableFrom (those not returned by the server yet, whose keys
    // change when they are) are never part of a checkpoint.
    LayerUpdater(const StrokeRenderer& renderer, StrokeKey savableFrom,
                 std::size_t budgetBytes = kDefaultBudget, std::size_t nearGap = kNearGap);

    // Draws the renderer's full redraw of the history (in bands on the workers, or on the
    // calling thread when none are given) and takes checkpoints of every layer on the way.
    Result redraw(const StrokesHistory& history, const StrokeRenderer::Layers& layers);
    // The layers showed the history as it was before `changes`; afterwards they show it as it
    // is. Changes of layers outside 0..2 draw nothing.
    Result update(const StrokesHistory& history, const StrokeRenderer::Layers& layers,
                  const std::vector<Change>& changes);
    // The layers were set from elsewhere (a saved picture, a redraw of another path): every
    // checkpoint is forgotten.
    void forget();

    void useWorkers(RenderWorkers* workers) { workers_ = workers; }
    // The layer a stroke is being painted on (-1: none) holds pixels that are no part of the
    // history: it is never saved as it stands.
    void setPaintedLayer(int layer) { paintedLayer_ = layer; }
    const StrokeRenderer& renderer() const { return renderer_; }
    std::size_t checkpointCount(std::size_t layer) const { return saved_[layer].size(); }
    // The key of the last stroke the layer's latest checkpoint holds; none without one.
    std::optional<StrokeKey> latestCheckpoint(std::size_t layer) const {
        if (saved_[layer].empty()) return std::nullopt;
        return saved_[layer].back().last;
    }
    std::size_t checkpointsPerLayer() const { return perLayer_; }

  private:
    struct Checkpoint {
        StrokeKey last;            // the layer's strokes up to this key are drawn
        std::size_t position = 0;  // how many of them
        gfx::PixelArray pixels;
    };

    // Redraws one layer from its latest checkpoint before `from` (or its background) to the end.
    void redrawLayerFrom(const StrokesHistory& history, const StrokeRenderer::Layers& layers,
                         std::size_t layer, const StrokeKey& from, Result& result);
    // The positions (counts of the layer's strokes) after `from` and up to `savable` at which a
    // pass over the layer drawing from `from` saves it; thins the layer's checkpoints so that
    // they and the new ones fit the budget.
    std::vector<std::size_t> plan(std::size_t layer, std::size_t from, std::size_t savable);
    void dropFrom(std::size_t layer, const StrokeKey& key);
    // Forgets the layer's checkpoint (of at least two, never the last) whose neighbours stand
    // closest together; its memory becomes spare.
    void thinOne(std::size_t layer);
    // Strokes drawn on top move the end of a layer away from its last checkpoint: once it is
    // the near gap away, the layer as it stands becomes one.
    void saveEnd(const StrokesHistory& history, const StrokeRenderer::Layers& layers,
                 std::size_t layer);
    gfx::PixelArray memory();
    void draw(const std::vector<StrokeRenderer::BandStroke>& strokes,
              const std::vector<StrokeRenderer::LayerSave>& saves,
              const StrokeRenderer::Layers& layers) const;

    StrokeRenderer renderer_;
    StrokeKey savableFrom_;
    std::size_t perLayer_;
    std::size_t nearGap_;
    RenderWorkers* workers_ = nullptr;
    int paintedLayer_ = -1;
    std::array<std::vector<Checkpoint>, StrokeRenderer::kLayerCount> saved_;  // by position
    std::vector<gfx::PixelArray> spare_;  // memory of dropped checkpoints, reused
};
