// The agent's change stream: one server-sent event stream for the canvas in use, whose events
// are read like reply lines into the results that the canvas merges, under the agent's lock.
#include <mutex>
#include <utility>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "Classes/StrokeSyncAgent.h"

namespace {

// The first whole number in the text; nothing when there is none or it is absurdly long.
std::optional<long> countIn(std::string_view text) {
    const std::size_t start = text.find_first_of("0123456789");
    if (start == std::string_view::npos) return std::nullopt;
    long n = 0;
    for (std::size_t i = start; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (i - start >= 12) return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

}  // namespace

void StrokeSyncDelegate::eventStreamDidOpen(foundation::EventStream&) {
    if (agent == nullptr) return;
    agent->streamAnswered();
    agent->stream_status_changed();
}

void StrokeSyncDelegate::eventStream_didReceiveEvent(foundation::EventStream&,
                                                     const foundation::StreamEvent& event) {
    if (agent != nullptr) agent->stream_event(event);
}

void StrokeSyncDelegate::eventStreamDidDisconnect(foundation::EventStream&) {
    if (agent != nullptr) agent->stream_status_changed();
}

void StrokeSyncAgent::watch(const std::string& canvasID, std::string since) {
    stream.reset();
    watchers_.reset();
    users_.clear();
    if (canvasID != stream_canvas && preview_seen) preview_seen(nullptr);
    if (!watching || canvasID.empty()) {
        stream_canvas.clear();
        return;
    }
    // Another canvas's history starts where its stream starts; for the same canvas the merged
    // id stays until the results up to `since` are merged.
    if (canvasID != stream_canvas) {
        stream_deleted.clear();
        restoreResumePoint(since);
    } else {
        read_event_id = since;
    }
    stream_canvas = canvasID;
    stream = std::make_unique<foundation::EventStream>([this] { return stream_request(); },
                                                       *delegate, std::move(since));
    stream_status_changed();
}

void StrokeSyncAgent::stop_watching() {
    stream.reset();
    watchers_.reset();
    users_.clear();
    if (preview_seen) preview_seen(nullptr);
    stream_canvas.clear();
    stream_status_changed();
}

void StrokeSyncAgent::startWatching(const std::string& canvasID) {
    watching = true;
    watch(canvasID, merged_event_id);
}

void StrokeSyncAgent::forgetStream() {
    stop_watching();
    deleted_strokes.clear();
    stream_deleted.clear();
    restoreResumePoint({});
}

std::vector<KVStroke> StrokeSyncAgent::takeStreamDeletes() {
    return std::exchange(deleted_strokes, {});
}

// The one writer of merged_event_id, which a save keeps as the point to resume from: were it
// ahead of the id read, a later run would skip events whose results were never merged.
void StrokeSyncAgent::markMerged() {
    merged_event_id = read_event_id;
}

void StrokeSyncAgent::restoreResumePoint(std::string eventID) {
    read_event_id = std::move(eventID);
    markMerged();
}

foundation::URLRequest StrokeSyncAgent::stream_request() {
    foundation::URLRequest request =
        foundation::URLRequest::requestWithURL(ServerURL + protocol::eventsPath(stream_canvas));
    if (canvas != nullptr) request.setIdentity(canvas->clientIdentity());
    return request;
}

StrokeSyncAgent::LiveState StrokeSyncAgent::liveState() const {
    LiveState state;
    state.watched = stream != nullptr;
    state.live = stream != nullptr && stream->isOpen();
    if (state.live) {
        state.watchers = watchers_;
        state.users = users_;
    }
    return state;
}

void StrokeSyncAgent::stream_status_changed() {
    if (stream == nullptr || !stream->isOpen()) {
        watchers_.reset();
        users_.clear();
    }
    if (stream_changed) stream_changed();
}

// A stream that connects tells that the server answers again: whatever waits for a retry
// goes now rather than at the end of its back-off, but a wait the server asked for.
void StrokeSyncAgent::streamAnswered() {
    if (retry.isWaiting() && !requesting && !throttled) retry.hurry();
    reload_retry.hurry();
}

void StrokeSyncAgent::serverAnswered() {
    if (stream != nullptr) stream->reconnectNow();
}

void StrokeSyncAgent::stream_event(const foundation::StreamEvent& event) {
    if (event.type == protocol::kWatchersEvent) {
        watchers_ = countIn(event.data);
        stream_status_changed();
        return;
    }
    if (event.type == protocol::kPresenceEvent) {
        if (std::optional<protocol::Presence> presence = protocol::readPresence(event.data)) {
            watchers_ = long(presence->watchers);
            users_ = std::move(presence->users);
            stream_status_changed();
        }
        return;
    }
    if (event.type == protocol::kPreviewEvent) {
        read_preview(event.data);
        return;
    }
    if (event.type != protocol::kChangeEvent) return;
    {
        std::lock_guard<std::recursive_mutex> guard(delegate->lock);
        protocol::forEachReplyLine(event.data,
                                   [this](std::string_view line) { read_stream_line(line); });
        read_event_id = event.id;
        // An event that brought nothing to merge is in the history as it stands.
        if (returned_strokes.empty() && deleted_strokes.empty()) markMerged();
    }
    announce_reply();
}

// A change of the watched canvas, in the protocol's reply form. A delete names its stroke by
// its key, which the merge removes; lines of another canvas or of another shape are not ours.
void StrokeSyncAgent::read_stream_line(std::string_view line) {
    const auto parts = protocol::splitCommandLine(line);
    if (!parts || parts->canvas != stream_canvas || canvas == nullptr ||
        parts->canvas != canvas->canvas_id)
        return;
    const auto kind = protocol::commandKind(parts->word);
    if (kind == protocol::CommandKind::Append) {
        returned_strokes.emplace_back(line);
    } else if (kind == protocol::CommandKind::Delete) {
        KVStroke deleted(parts->argument);
        stream_deleted.emplace(deleted.server_time, deleted.client_time);
        deleted_strokes.push_back(std::move(deleted));
    }
}

// A preview of the watched canvas by another painter; one's own comes back from the server too,
// and is already on the layer as the finger paints it.
void StrokeSyncAgent::read_preview(std::string_view data) {
    if (!preview_seen || canvas == nullptr) return;
    const auto parts = protocol::splitCommandLine(data);
    if (!parts || parts->word != protocol::kPreviewWord || parts->canvas != stream_canvas ||
        parts->canvas != canvas->canvas_id)
        return;
    const std::optional<protocol::Preview> preview = protocol::readPreview(parts->argument);
    if (!preview || preview->stroke.user_name.empty() ||
        preview->stroke.user_name == canvas->user_id)
        return;
    preview_seen(&*preview);
}
