// What the app tells the user in the status line: the layer and the canvas in use, its link to
// the server (the sync indicator: offline, strokes waiting), and notices that show for a few
// seconds in place of the line's text (a stroke the server refused, a server that could not be
// reached, a search that failed).
// The indicator is read from the canvas's agent a few times a second, so that a change shows
// whatever caused it: a reply, a failure, a retry that went through.
#include <algorithm>
#include <string>
#include <vector>

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"
#include "Classes/render/Layers.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"

namespace {

constexpr auto kRefresh = std::chrono::milliseconds(250);
// A twelfth of a turn of the loading wheel: a turn a second.
constexpr auto kSpinStep = std::chrono::milliseconds(83);

double now() {
    return foundation::Clock::current().secondsSince1970();
}

}  // namespace

void KelvaroViewController::startStatusUpdates() {
    if (status_timer_ != 0) return;
    refreshStatus();
    status_timer_ = foundation::RunLoop::main().scheduleTimer(kRefresh, [this] {
        status_timer_ = 0;
        startStatusUpdates();
    });
}

void KelvaroViewController::stopStatusUpdates() {
    if (status_timer_ != 0) foundation::RunLoop::main().cancelTimer(status_timer_);
    status_timer_ = 0;
}

// Offline from a failed attempt (the agent waits to try again, or a fetch could not be made)
// until an attempt goes through.
bool KelvaroViewController::isOffline() const {
    const KVCanvas* c = canvas();
    if (c == nullptr) return false;
    return c->sync_agent.retryWaiting();
}

std::string KelvaroViewController::statusText(std::uint32_t layer, const std::string& canvasID) {
    const std::vector<std::string> layers = layerLabels();
    std::string text = layers[std::min<std::size_t>(layer, layers.size() - 1)];
    if (canvasID.empty()) return text;
    const auto [name, date] = describeCanvasID(canvasID);
    text += " \u00b7 " + name;
    if (!date.empty()) text += " " + date;
    return text;
}

std::string KelvaroViewController::syncStatus() const {
    const KVCanvas* c = canvas();
    if (c == nullptr) return {};
    const std::size_t waiting = c->sync_agent.queuedCount();
    const std::string count = std::to_string(waiting) + " waiting";
    if (isOffline()) return "offline · " + count;
    const StrokeSyncAgent::LiveState live = c->liveState();
    if (live.live) {
        std::string text = "live";
        if (live.watchers) text += " · " + std::to_string(*live.watchers) + " watching";
        if (waiting > 0) text += " · " + count;
        return text;
    }
    if (waiting > 0) return "sending · " + count;
    return "all sent";
}

void KelvaroViewController::showLoading(const std::string& what) {
    loading_ = true;
    if (loading_label != nullptr) loading_label->setText(what);
    if (loading_view != nullptr) {
        // Over whatever screen is up: the last subview is the front one.
        if (ui::View* parent = loading_view->superview()) parent->addSubview(loading_view);
        loading_view->setHidden(false);
    }
    spinLater();
}

void KelvaroViewController::spinLater() {
    if (spin_timer_ != 0 || !spin_loading) return;
    spin_timer_ = foundation::RunLoop::main().scheduleTimer(kSpinStep, [this] {
        spin_timer_ = 0;
        if (!loading_) return;
        spin_loading();
        spinLater();
    });
}

void KelvaroViewController::hideLoading() {
    loading_ = false;
    stopSpinning();
    if (loading_view != nullptr) loading_view->setHidden(true);
}

void KelvaroViewController::stopSpinning() {
    if (spin_timer_ != 0) foundation::RunLoop::main().cancelTimer(spin_timer_);
    spin_timer_ = 0;
}

// The fetch under way is dropped unanswered: its reply, should it come, is never read.
void KelvaroViewController::cancelLoading(ui::Object*) {
    if (!loading_) return;
    ++opening_;
    if (KVCanvas* c = canvas()) {
        c->sync_agent.cancelFetch();
        c->showLayersAgain();
    }
    hideLoading();
}

void KelvaroViewController::showNotice(const std::string& text) {
    notice_ = text;
    notice_until_ = now() + NoticeSeconds;
    if (notice_label != nullptr) {
        notice_label->setText(text);
        notice_label->setHidden(false);
    }
}

void KelvaroViewController::refreshStatus() {
    const KVCanvas* c = canvas();
    if (c == nullptr) return;
    const std::string& refusal = c->sync_agent.lastRefusal();
    if (refusal != seen_refusal_) {
        seen_refusal_ = refusal;
        if (!refusal.empty()) showNotice("stroke refused: " + refusal);
    }
    const bool offline = isOffline();
    if (offline && !was_offline_) showNotice("could not reach the server");
    was_offline_ = offline;
    if (!notice_.empty() && now() >= notice_until_) {
        notice_.clear();
        if (notice_label != nullptr) notice_label->setHidden(true);
    }
    if (sync_label != nullptr) {
        const std::string text = syncStatus();
        if (sync_label->text() != text) {
            sync_label->setText(text);
            shareStatusLine();
        }
    }
}

// What a label's text needs, from its characters: DejaVu Sans averages about 0.62 of its size
// a character (0.66 in bold), which leaves a few points to spare for the usual texts here.
// The link's text takes that at the right (at most half the line), the canvas's name the rest.
void KelvaroViewController::shareStatusLine() {
    const KVCanvas* c = canvas();
    if (c == nullptr || sync_label == nullptr || c->info_label == nullptr) return;
    const ui::View* bar = sync_label->superview();
    if (bar == nullptr || c->info_label->superview() != bar) return;
    std::size_t characters = 0;
    for (const char ch : sync_label->text())
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++characters;
    const float em = sync_label->fontSize() * (sync_label->isBold() ? 0.66f : 0.62f);
    const gfx::Rect line = bar->bounds();
    const float need =
        std::clamp(float(characters) * em + 6.0f, 48.0f, std::max(48.0f, line.width / 2.0f));
    const gfx::Rect info = c->info_label->frame(), sync = sync_label->frame();
    const gfx::Rect syncAt{line.width - 8.0f - need, sync.y, need, sync.height};
    const gfx::Rect infoAt{info.x, info.y, syncAt.x - 8.0f - info.x, info.height};
    if (!(sync == syncAt)) sync_label->setFrame(syncAt);
    if (!(info == infoAt)) c->info_label->setFrame(infoAt);
}
