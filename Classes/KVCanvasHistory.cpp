// The strokes history: redrawing the picture from it, undoing the user's own last stroke and
// merging what the server has returned.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/render/RenderWorkers.h"

std::array<gfx::Pixel*, 3> KVCanvas::layerBitmaps() {
    return {layer_bitmap[0].get(), layer_bitmap[1].get(), layer_bitmap[2].get()};
}

void KVCanvas::redrawStrokes(const std::array<gfx::Pixel*, 3>& layers) {
    if (layers == layerBitmaps()) {
        showLayers(updater_->redraw(strokes_history, layers));
        layers_show_history_ = true;
        return;
    }
    renderer_.redraw(strokes_history, layers, RenderWorkers::shared());
    // The display always shows this canvas's own layers, whatever was redrawn.
    showLayers(LayerUpdater::Result{{}, true});
}

void KVCanvas::showLayers(const LayerUpdater::Result& result) {
    const gfx::Rect dirty = result.dirty(renderer_);
    composeAllLayers_to_inRect(KVCanvas::layers(), display_bitmap.get(), dirty);
    const std::size_t n = renderer_.pixelCount();
    gfx::fillPixels(stroke_bitmap.get(), n, gfx::kTransparent);
    gfx::copyPixels(prev_bitmap.get(), currentLayer(), n);
    if (result.redrawn)
        display->setNeedsDisplay();
    else
        display->setNeedsDisplayInRect(dirty);
    refineAfterRest();
}

void KVCanvas::undoOneStroke(ui::Object*) {
    for (auto entry = strokes_history.rbegin(); entry != strokes_history.rend(); ++entry) {
        if (entry->second.user_name != userID()) continue;
        sync_agent.delete_stroke(entry->second);
        const LayerUpdater::Change gone{entry->first, entry->second.layer, false};
        strokes_history.erase(std::next(entry).base());
        showLayers(updater_->update(strokes_history, layerBitmaps(), {gone}));
        return;
    }
}

// Beyond the plain merge: a returned stroke whose delete still waits in the queue stays gone
// (the user undid it before its append was answered); a reload replaces the history only once
// its fetch has answered, keeps the strokes not yet returned, and is tried again later when the
// server could not be reached; the merge after a reload always redraws, since strokes may be
// gone from the picture although every fetched one is the user's own.
void KVCanvas::get_response(const foundation::Notification*) {
    const std::lock_guard<std::recursive_mutex> hold(sync_agent.delegate->lock);
    const int result = sync_agent.get_response();
    if (result == 1) {
        mergeReturnedStrokes();
    } else if (result == 2) {
        reloadFromServer();
    }
}

// A stroke painted here comes back under the server's time: it leaves its provisional key, at
// the end of the order, for its place among the server's strokes, so its layer is drawn again
// from the nearest checkpoint before that place, as for any change within the order (what the
// finger painted was already the stroke's replay). A stroke already held with the same record
// (a reply and the stream both bring it) changes nothing; one deleted on the stream is not
// brought back by a reply that was on its way.
void KVCanvas::mergeReturnedStrokes() {
    const auto undone = sync_agent.pendingDeletes();
    const bool reload = std::exchange(redraw_after_reload_, false);
    std::vector<LayerUpdater::Change> changes;
    // The returned strokes are moved into the history: the list is emptied below.
    for (KVStroke& s : sync_agent.returned_strokes) {
        finishPreviewOf(s);
        if (undone.count({s.user_name, s.client_time}) > 0) continue;
        const StrokeKey key(s.server_time, s.client_time);
        if (sync_agent.deletedOnStream(key)) continue;
        if (s.user_name == userID()) {
            const auto own = strokes_history.find(StrokeKey(InitServerTime, s.client_time));
            if (own != strokes_history.end() && own->first != key) {
                changes.push_back({own->first, own->second.layer, false});
                strokes_history.erase(own);
            }
        }
        const auto held = strokes_history.find(key);
        if (held != strokes_history.end()) {
            if (held->second.sameRecordAs(s)) continue;
            changes.push_back({key, held->second.layer, false});
        }
        changes.push_back({key, s.layer, true});
        strokes_history[key] = std::move(s);
    }
    sync_agent.returned_strokes.clear();
    removeDeletedStrokes(changes);
    sync_agent.markMerged();
    if (reload) {
        redrawStrokes(layerBitmaps());
    } else if (!changes.empty()) {
        updater_->setPaintedLayer(on_stroke ? int(std::min<std::size_t>(layer_index, 2)) : -1);
        showLayers(updater_->update(strokes_history, layerBitmaps(), changes));
    }
}

void KVCanvas::reloadFromServer() {
    // A failed attempt waits for its retry, which asks again.
    if (sync_agent.reloadWaiting()) return;
    if (!sync_agent.reload_strokes()) return;
    sync_agent.canvas_should_be_refreshed = false;
    // Kept as they stand after the fetch, which may have given them a fresh user id.
    strokes_history = unsentStrokes();
    redraw_after_reload_ = true;
    layers_show_history_ = false;
}

StrokesHistory KVCanvas::unsentStrokes() const {
    return StrokesHistory(strokes_history.lower_bound(StrokeKey(InitServerTime, INT64_MIN)),
                          strokes_history.upper_bound(StrokeKey(InitServerTime, INT64_MAX)));
}
