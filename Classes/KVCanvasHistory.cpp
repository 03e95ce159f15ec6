// The strokes history: redrawing the picture from it, undoing the user's own last stroke and
// merging what the server has returned.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>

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

void KVCanvas::get_response(const foundation::Notification*) {
    const std::lock_guard<std::recursive_mutex> hold(sync_agent.delegate->lock);
    const int result = sync_agent.get_response();
    if (result == 1) {
        bool other = false;
        for (const KVStroke& s : sync_agent.returned_strokes) {
            if (s.user_name == userID()) {
                strokes_history.erase(StrokeKey(InitServerTime, s.client_time));
            } else {
                other = true;
            }
            strokes_history[StrokeKey(s.server_time, s.client_time)] = s;
        }
        sync_agent.returned_strokes.clear();
        if (other) redrawStrokes(layerBitmaps());
    } else if (result == 2) {
        sync_agent.canvas_should_be_refreshed = false;
        strokes_history.clear();
        sync_agent.get_strokes_sync();
    }
}
