// The strokes history: redrawing the picture from it, undoing the user's own last stroke and
// merging what the server has returned.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <utility>

#include "Classes/KVCanvas.h"

std::array<gfx::Pixel*, 3> KVCanvas::layerBitmaps() {
    return {layer_bitmap[0].get(), layer_bitmap[1].get(), layer_bitmap[2].get()};
}

void KVCanvas::redrawStrokes(const std::array<gfx::Pixel*, 3>& layers) {
    renderer_.redraw(strokes_history, layers);
    // The display always shows this canvas's own layers, whatever was redrawn.
    composeAllLayers_to_inRect(KVCanvas::layers(), display_bitmap.get(), renderer_.bounds());
    const std::size_t n = renderer_.pixelCount();
    gfx::fillPixels(stroke_bitmap.get(), n, gfx::kTransparent);
    gfx::copyPixels(prev_bitmap.get(), layers[std::min<std::size_t>(layer_index, 2)], n);
    display->setNeedsDisplay();
}

void KVCanvas::undoOneStroke(ui::Object*) {
    for (auto entry = strokes_history.rbegin(); entry != strokes_history.rend(); ++entry) {
        if (entry->second.user_name != userID()) continue;
        sync_agent.delete_stroke(entry->second);
        strokes_history.erase(std::next(entry).base());
        redrawStrokes(layerBitmaps());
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

// A stroke that is already stored as it came (a reply and the stream both bring it) changes
// nothing; one deleted on the stream is not brought back by a reply that was on its way.
void KVCanvas::mergeReturnedStrokes() {
    const auto undone = sync_agent.pendingDeletes();
    bool other = std::exchange(redraw_after_reload_, false);
    for (const KVStroke& s : sync_agent.returned_strokes) {
        const StrokeKey key(s.server_time, s.client_time);
        if (undone.count({s.user_name, s.client_time}) > 0) continue;
        if (sync_agent.stream_deleted.count(key) > 0) continue;
        if (s.user_name == userID())
            strokes_history.erase(StrokeKey(InitServerTime, s.client_time));
        const auto stored = strokes_history.find(key);
        if (stored != strokes_history.end() && stored->second.sameRecordAs(s)) continue;
        if (s.user_name != userID()) other = true;
        strokes_history[key] = s;
    }
    sync_agent.returned_strokes.clear();
    other = removeDeletedStrokes() || other;
    sync_agent.merged_event_id = sync_agent.read_event_id;
    if (other) redrawStrokes(layerBitmaps());
}

void KVCanvas::reloadFromServer() {
    // A failed attempt waits for its retry, which asks again.
    if (sync_agent.reload_retry.isWaiting()) return;
    const StrokesHistory kept = unsentStrokes();
    if (!sync_agent.get_strokes_sync()) {
        sync_agent.reload_retry.failed([this] { sync_agent.resume(); });
        return;
    }
    sync_agent.reload_retry.succeeded();
    sync_agent.canvas_should_be_refreshed = false;
    strokes_history = kept;
    redraw_after_reload_ = true;
}

StrokesHistory KVCanvas::unsentStrokes() const {
    return StrokesHistory(strokes_history.lower_bound(StrokeKey(InitServerTime, INT64_MIN)),
                          strokes_history.upper_bound(StrokeKey(InitServerTime, INT64_MAX)));
}
