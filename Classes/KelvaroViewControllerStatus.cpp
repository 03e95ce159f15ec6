// What the app tells the user in the status line: the layer and the canvas in use, its link to
// the server (the sync indicator: offline, reconnecting, strokes waiting, who else is on the
// canvas), and notices that show for a few seconds in place of the line's text (a stroke the
// server refused, a server that could not be reached, a search that failed).
// The indicator is read from the canvas's agent a few times a second, so that a change shows
// whatever caused it: a reply, a failure, a retry that went through.
#include <algorithm>
#include <set>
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
// Nicknames the status line names before it counts the rest.
constexpr std::size_t kNamesShown = 3;

double now() {
    return foundation::Clock::current().secondsSince1970();
}

// The nicknames of the painters on the canvas but this client's user, each once, in the
// stream's order.
std::vector<std::string> othersOn(const StrokeSyncAgent::LiveState& live, const std::string& me) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string& user : live.users) {
        if (user == me) continue;
        std::string name(protocol::nicknameOfUserId(user));
        if (seen.insert(name).second) names.push_back(std::move(name));
    }
    return names;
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
        const std::vector<std::string> others = othersOn(live, c->user_id);
        if (!others.empty()) {
            for (std::size_t i = 0; i < others.size() && i < kNamesShown; ++i)
                text += (i == 0 ? " · " : ", ") + others[i];
            if (others.size() > kNamesShown)
                text += " +" + std::to_string(others.size() - kNamesShown);
        } else if (live.watchers) {
            text += " · " + std::to_string(*live.watchers) + " watching";
        }
        if (waiting > 0) text += " · " + count;
        return text;
    }
    // A stream that is wanted and not connected: the link is down, whatever was sent.
    if (live.watched) return waiting > 0 ? "reconnecting… · " + count : "reconnecting…";
    if (waiting > 0) return "sending · " + count;
    return "all sent";
}

std::string KelvaroViewController::presenceList() const {
    const KVCanvas* c = canvas();
    if (c == nullptr) return {};
    const StrokeSyncAgent::LiveState live = c->liveState();
    if (!live.live) return "not connected to the canvas";
    const std::vector<std::string> others = othersOn(live, c->user_id);
    if (others.empty()) return "nobody else on this canvas";
    std::string text = "on this canvas: ";
    for (std::size_t i = 0; i < others.size(); ++i) text += (i == 0 ? "" : ", ") + others[i];
    return text;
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
        // The indicator names a few; the pointer resting on it shows them all.
        const std::string everybody = presenceList();
        if (sync_label->toolTip() != everybody) sync_label->setToolTip(everybody);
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
