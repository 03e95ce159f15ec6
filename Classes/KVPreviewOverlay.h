// The strokes other painters are drawing right now, as their previews bring them: kept per
// painter and stroke, drawn over the layers by the canvas's renderer exactly as the finished
// stroke will be drawn, each with a name tag at its tip, gone when the finished stroke comes or
// when its previews stop. Owned by the canvas (preview_overlay), which feeds it from its agent
// and from every change of its layers; the canvas's display draws its pixels over the picture.
// User-interface thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Classes/KVStroke.h"
#include "Classes/Protocol.h"
#include "Classes/render/StrokeRenderer.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Label.h"

class KVPreviewOverlay {
  public:
    // Seconds without a preview after which a stroke in progress is taken for abandoned.
    static constexpr double kFadeSeconds = 3.0;
    using Layers = StrokeRenderer::ConstLayers;

    KVPreviewOverlay() = default;
    // Cancels its expiry check; the tags leave their host.
    ~KVPreviewOverlay();
    KVPreviewOverlay(const KVPreviewOverlay&) = delete;
    KVPreviewOverlay& operator=(const KVPreviewOverlay&) = delete;

    // Where the name tags go (the view whose coordinates are canvas points), not owned; and
    // what runs a few times a second while previews are shown, so that the owner can call
    // expire.
    void setTagHost(ui::View* host) { host_ = host; }
    void setExpiryCheck(std::function<void()> check) { check_ = std::move(check); }

    // Each call draws the overlay again where it changed, from `layers` as they stand (the
    // renderer's bitmaps), and returns that rectangle of the canvas (points; empty for none).
    // A preview's points go at their index in the stroke: those already held are passed over,
    // and after a gap the stroke goes on from its last point held to the next one that came.
    // `now`: seconds since 1970.
    gfx::Rect add(const protocol::Preview& preview, double now, const StrokeRenderer& renderer,
                  const Layers& layers);
    // The painter's finished stroke stands in for its previews begun at or before its time,
    // and for those that come after it (a post that was still on its way): they are dropped.
    gfx::Rect finish(const KVStroke& stroke, const StrokeRenderer& renderer, const Layers& layers);
    // The strokes with no preview for kFadeSeconds go.
    gfx::Rect expire(double now, const StrokeRenderer& renderer, const Layers& layers);
    gfx::Rect clear();
    // The layers changed inside r: the overlay there is drawn again.
    void layersChanged(const gfx::Rect& r, const StrokeRenderer& renderer, const Layers& layers);
    // The layers were made anew at another size: the picture goes (pixels() is null) until
    // they are composed again, which composes all of it; the strokes in progress stay.
    void layersResized() {
        pixels_.reset();
        pixel_count_ = 0;
    }

    // For the display. The composed picture with the strokes in progress, laid out as the
    // display bitmap; null while there are none.
    const gfx::Pixel* pixels() const { return previews_.empty() ? nullptr : pixels_.get(); }
    // The canvas rectangles (points) of the strokes in progress, one each.
    std::vector<gfx::Rect> areas() const;

    // What is shown, for scripted runs and tests: each stroke in progress by painter and begun
    // time, with every point it holds.
    struct Shown {
        std::string user;
        std::int64_t begun = 0;
        KVStroke stroke;
        std::string tag;
    };
    std::vector<Shown> shown() const;
    bool empty() const { return previews_.empty(); }

  private:
    using Key = std::pair<std::string, std::int64_t>;  // user id, begun time
    struct Entry {
        KVStroke stroke;       // the painter's fields and every point held
        std::size_t next = 0;  // the index in the whole stroke after the last point held
        double updated = 0.0;
        gfx::Rect bounds;  // what its points can touch; empty while it has none
        std::unique_ptr<ui::Label> tag;
    };

    // Takes out the entries `gone` says, returning the union of their areas, drawn again.
    gfx::Rect remove(const std::function<bool(const Key&, const Entry&)>& gone,
                     const StrokeRenderer& renderer, const Layers& layers);
    void redraw(const gfx::Rect& r, const StrokeRenderer& renderer, const Layers& layers);
    void placeTag(Entry& entry, const std::string& user);
    void armExpiryCheck();

    std::map<Key, Entry> previews_;
    std::map<std::string, std::int64_t> finished_;  // each painter's last finished stroke's time
    gfx::PixelArray pixels_;                        // allocated while there are previews
    std::size_t pixel_count_ = 0;
    std::array<std::vector<gfx::Pixel>, StrokeRenderer::kLayerCount> scratch_;
    std::vector<gfx::Pixel> composed_;
    ui::View* host_ = nullptr;
    std::function<void()> check_;
    std::uint64_t timer_ = 0;  // the run loop's expiry check; 0 when none waits
};
