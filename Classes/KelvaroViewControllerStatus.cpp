// What the app tells the user about its link to the server: the sync indicator in the status
// line (offline, reconnecting, strokes waiting, who else is on the canvas), and notices that show
// for a few seconds over the canvas (a stroke the server refused, a server that could not be
// reached, a search that failed). The indicator is read from the canvas's agent a few times a
// second, so that a change shows whatever caused it: a reply, a failure, a retry that went through.
#include <set>
#include <string>
#include <vector>

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"

namespace {

constexpr auto kRefresh = std::chrono::milliseconds(250);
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
    if (loading_label != nullptr) loading_label->setText(what);
    if (loading_view == nullptr) return;
    // Over whatever screen is up: the last subview is the front one.
    if (ui::View* parent = loading_view->superview()) parent->addSubview(loading_view);
    loading_view->setHidden(false);
}

void KelvaroViewController::hideLoading() {
    if (loading_view != nullptr) loading_view->setHidden(true);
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
        if (sync_label->text() != text) sync_label->setText(text);
        // The indicator names a few; the pointer resting on it shows them all.
        const std::string everybody = presenceList();
        if (sync_label->toolTip() != everybody) sync_label->setToolTip(everybody);
    }
}
