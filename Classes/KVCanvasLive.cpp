// Live updates: the canvas in use watched through the agent's change stream, the deletes that
// the stream brings taken out of the history, and other painters' strokes in progress shown on
// the preview overlay until their finished strokes are merged.
#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "platform/foundation/Clock.h"

namespace {

double now() {
    return foundation::Clock::current().secondsSince1970();
}

}  // namespace

void KVCanvas::startWatching() {
    display->previews = &preview_overlay;
    preview_overlay.setTagHost(display.get());
    preview_overlay.setExpiryCheck([this] { expirePreviews(); });
    sync_agent.setPreviewSeen([this](const protocol::Preview* preview) {
        if (preview != nullptr)
            showPreview(*preview);
        else
            forgetPreviews();
    });
    sync_agent.startWatching(canvas_id);
}

// A delete names its stroke by key and painter; a stroke already gone (undone here, or never
// seen) is no change.
void KVCanvas::removeDeletedStrokes(std::vector<LayerUpdater::Change>& changes) {
    for (const KVStroke& d : sync_agent.takeStreamDeletes()) {
        const auto stored = strokes_history.find(StrokeKey(d.server_time, d.client_time));
        if (stored == strokes_history.end() || stored->second.user_name != d.user_name) continue;
        changes.push_back({stored->first, stored->second.layer, false});
        strokes_history.erase(stored);
    }
}

void KVCanvas::showPreview(const protocol::Preview& preview) {
    display->setNeedsDisplayInRect(preview_overlay.add(preview, now(), renderer_, layers()));
}

void KVCanvas::expirePreviews() {
    display->setNeedsDisplayInRect(preview_overlay.expire(now(), renderer_, layers()));
}

void KVCanvas::finishPreviewOf(const KVStroke& stroke) {
    display->setNeedsDisplayInRect(preview_overlay.finish(stroke, renderer_, layers()));
}

void KVCanvas::forgetPreviews() {
    display->setNeedsDisplayInRect(preview_overlay.clear());
}

gfx::Pixel KVCanvas::shownPixelAt(std::int32_t x, std::int32_t y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return gfx::kOpaqueWhite;
    const std::size_t s = std::size_t(backingScale());
    const std::size_t at = std::size_t(y) * s * std::size_t(renderer_.width()) + std::size_t(x) * s;
    const gfx::Pixel* overlay = preview_overlay.pixels();
    if (overlay != nullptr)
        for (const gfx::Rect& r : preview_overlay.areas())
            if (float(x) >= r.x && float(x) < r.x + r.width && float(y) >= r.y &&
                float(y) < r.y + r.height)
                return overlay[at];
    return display_bitmap[at];
}
