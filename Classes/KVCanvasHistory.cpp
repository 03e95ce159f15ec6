// The strokes history: redrawing the picture from it, undoing the user's own last stroke and
// redoing it, and merging what the server has returned.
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
#include "platform/foundation/Clock.h"
#include "platform/graphics/Image.h"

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
    if (!opening_picture_.empty()) return drawOpeningPicture();
    if (result.redrawn)
        display->setNeedsDisplay();
    else
        display->setNeedsDisplayInRect(dirty);
    refineAfterRest();
}

// Kept, so that whatever redraws the layers meanwhile (a change of backing scale, the stream of
// the canvas still in use) leaves the picture in the display.
void KVCanvas::showPicture(const gfx::Image& picture) {
    if (picture.empty()) return;
    opening_picture_.assign(std::size_t(picture.width) * std::size_t(picture.height), 0);
    for (int y = 0; y < picture.height; ++y)
        std::copy(picture.row(y), picture.row(y) + picture.width,
                  opening_picture_.begin() + std::ptrdiff_t(y) * picture.width);
    opening_picture_width_ = picture.width;
    drawOpeningPicture();
}

void KVCanvas::drawOpeningPicture() {
    if (display_bitmap == nullptr || opening_picture_.empty()) return;
    const std::int64_t pw = opening_picture_width_,
                       ph = std::int64_t(opening_picture_.size()) / opening_picture_width_;
    const int w = int(renderer_.width()), h = int(renderer_.height());
    gfx::Pixel* out = display_bitmap.get();
    for (int y = 0; y < h; ++y) {
        const gfx::Pixel* row = opening_picture_.data() + y * ph / h * pw;
        for (int x = 0; x < w; ++x) *out++ = row[x * pw / w];
    }
    display->setNeedsDisplay();
}

void KVCanvas::showLayersAgain() {
    opening_picture_.clear();
    showLayers(LayerUpdater::Result{{}, true});
}

void KVCanvas::undoOneStroke(ui::Object*) {
    readSavedHistory();
    for (auto entry = strokes_history.rbegin(); entry != strokes_history.rend(); ++entry) {
        if (entry->second.user_name != userID()) continue;
        // Kept before the delete command, which empties the points of the stroke it names.
        if (redo_canvas_ != canvas_id) redo_strokes_.clear();
        redo_canvas_ = canvas_id;
        redo_strokes_.push_back(entry->second);
        sync_agent.delete_stroke(entry->second);
        const LayerUpdater::Change gone{entry->first, entry->second.layer, false};
        strokes_history.erase(std::next(entry).base());
        showLayers(updater_->update(strokes_history, layerBitmaps(), {gone}));
        return;
    }
}

// The stroke comes back as if just painted: the server files it as a new stroke, so its client
// time is now, later than the undone one's and than any of this canvas's unsent keys, which
// keeps the delete of the old key and the append of the new one apart on every client.
void KVCanvas::redoOneStroke(ui::Object*) {
    readSavedHistory();
    if (redo_canvas_ != canvas_id) redo_strokes_.clear();
    if (redo_strokes_.empty() || on_stroke) return;
    KVStroke stroke = std::move(redo_strokes_.back());
    redo_strokes_.pop_back();
    std::int64_t time = std::int64_t(foundation::Clock::current().secondsSince1970() * 1000.0);
    time = std::max(time, stroke.client_time + 1);
    while (strokes_history.count(StrokeKey(InitServerTime, time)) > 0) ++time;
    stroke.client_time = time;
    stroke.server_time = 0;
    stroke.user_name = userID();
    const StrokeKey key(InitServerTime, time);
    strokes_history[key] = stroke;
    sync_agent.append_stroke(stroke);
    showLayers(updater_->update(strokes_history, layerBitmaps(), {{key, stroke.layer, true}}));
}

// Beyond the plain merge: a returned stroke whose delete still waits in the queue stays gone
// (the user undid it before its append was answered); a reload replaces the history only once
// its fetch has answered, keeps the strokes not yet returned, and is tried again later when the
// server could not be reached; the merge after a reload always redraws, since strokes may be
// gone from the picture although every fetched one is the user's own.
void KVCanvas::get_response(const foundation::Notification*) {
    readSavedHistory();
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

// The fetch runs in the background; the strokes returned meanwhile wait for the merge after it.
void KVCanvas::reloadFromServer() {
    // A failed attempt waits for its retry, which asks again; an open or a search under way asks
    // again when it ends.
    if (sync_agent.reloadWaiting() || sync_agent.fetching()) return;
    sync_agent.reload_strokes([this] {
        sync_agent.canvas_should_be_refreshed = false;
        // Kept as they stand after the fetch, which may have given them a fresh user id.
        strokes_history = unsentStrokes();
        redraw_after_reload_ = true;
        layers_show_history_ = false;
    });
}

StrokesHistory KVCanvas::unsentStrokes() const {
    return StrokesHistory(strokes_history.lower_bound(StrokeKey(InitServerTime, INT64_MIN)),
                          strokes_history.upper_bound(StrokeKey(InitServerTime, INT64_MAX)));
}
