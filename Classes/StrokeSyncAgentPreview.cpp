// The agent's previews of the stroke being drawn: its new points posted in batches to the
// canvas's preview path, one post at a time, outside the command queue.
#include <algorithm>
#include <utility>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "Classes/StrokeSyncAgent.h"
#include "platform/foundation/RunLoop.h"

namespace {

// Points a post carries at most, so that its line stays within the server's bound even for
// a post that waited long behind a slow one (a point is at most 24 bytes of text).
constexpr std::size_t kMostPointsAPost = 400;
constexpr double kPreviewTimeout = 5.0;  // seconds

}  // namespace

void StrokeSyncAgent::previewBegan(const KVStroke& stroke) {
    cancel_preview_timers();
    // A canvas without an id has no stream, so nobody could watch the stroke.
    previewing = canvas != nullptr && !canvas->canvas_id.empty();
    if (!previewing) return;
    preview_points = stroke;
    preview_first = 0;
    arm_preview_batch();
}

void StrokeSyncAgent::previewMoved(std::int32_t x, std::int32_t y) {
    if (!previewing) return;
    preview_points.points_x.push_back(x);
    preview_points.points_y.push_back(y);
    if (preview_connection == nullptr && preview_points.points_x.size() >= kPreviewBatchPoints) {
        post_preview();
    } else if (preview_batch_timer == 0 && !preview_due) {
        arm_preview_batch();
    }
}

void StrokeSyncAgent::previewEnded() {
    previewing = false;
    cancel_preview_timers();
    preview_points = KVStroke();
}

// Posts the points waiting, or none to keep the stroke alive; one in flight makes it wait
// until that one ends.
void StrokeSyncAgent::post_preview() {
    if (!previewing) return;
    if (preview_connection != nullptr) {
        preview_due = true;
        return;
    }
    cancel_preview_timers();
    KVStroke batch = preview_points;
    const std::size_t n = std::min(batch.points_x.size(), kMostPointsAPost);
    batch.points_x.resize(n);
    batch.points_y.resize(n);
    preview_points.points_x.erase(preview_points.points_x.begin(),
                                  preview_points.points_x.begin() + std::ptrdiff_t(n));
    preview_points.points_y.erase(preview_points.points_y.begin(),
                                  preview_points.points_y.begin() + std::ptrdiff_t(n));
    foundation::URLRequest request = foundation::URLRequest::requestWithURL(
        ServerURL + protocol::previewPath(canvas->canvas_id));
    request.setTimeoutInterval(kPreviewTimeout);
    request.setHTTPMethod("POST");
    request.setHTTPBody(protocol::previewCommand(canvas->canvas_id, batch, preview_first));
    request.setIdentity(canvas->clientIdentity());
    preview_first += n;
    preview_last_post = std::chrono::steady_clock::now();
    if (preview_post == nullptr) preview_post = std::make_unique<PreviewPost>(*this);
    preview_connection = std::make_unique<foundation::URLConnection>(request, *preview_post);
    ++previews_posted;
    // Points left over from a long wait go in the next batch, on the usual beat.
    if (!preview_points.points_x.empty()) {
        arm_preview_batch();
    }
    arm_preview_keep_alive();
}

// From the connection's own callback, which may destroy it.
void StrokeSyncAgent::preview_posted() {
    preview_connection.reset();
    if (std::exchange(preview_due, false)) post_preview();
}

// A batch goes kPreviewBatch after the last one, so that no point waits longer than that.
void StrokeSyncAgent::arm_preview_batch() {
    const auto since = std::chrono::steady_clock::now() - preview_last_post;
    const auto wait =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(kPreviewBatch - since),
                 std::chrono::milliseconds(0));
    preview_batch_timer = foundation::RunLoop::main().scheduleTimer(wait, [this] {
        preview_batch_timer = 0;
        post_preview();
    });
}

void StrokeSyncAgent::arm_preview_keep_alive() {
    if (preview_keep_alive_timer != 0)
        foundation::RunLoop::main().cancelTimer(preview_keep_alive_timer);
    preview_keep_alive_timer = foundation::RunLoop::main().scheduleTimer(kPreviewKeepAlive, [this] {
        preview_keep_alive_timer = 0;
        post_preview();
        if (preview_keep_alive_timer == 0 && previewing) arm_preview_keep_alive();
    });
}

void StrokeSyncAgent::cancel_preview_timers() {
    foundation::RunLoop& loop = foundation::RunLoop::main();
    if (preview_batch_timer != 0) loop.cancelTimer(std::exchange(preview_batch_timer, 0));
    if (preview_keep_alive_timer != 0) loop.cancelTimer(std::exchange(preview_keep_alive_timer, 0));
    preview_due = false;
}
