// Live updates: the canvas in use watched through the agent's change stream, and the deletes
// that the stream brings taken out of the history.
#include "Classes/KVCanvas.h"

void KVCanvas::startWatching() {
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
