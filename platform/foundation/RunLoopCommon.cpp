// The parts of the run loop that do not depend on what drives it, shared by every build: the
// loop of the main thread, the timers, the deferred calls and the idle notifications after
// them, and what counts as quiet.
#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/URLConnection.h"

namespace foundation {

RunLoop& RunLoop::main() {
    // Never destroyed: connections and notifications may still refer to it while statics die.
    static RunLoop* const loop = new RunLoop;
    return *loop;
}

std::uint64_t RunLoop::scheduleTimer(std::chrono::milliseconds delay, std::function<void()> call) {
    const std::uint64_t id = next_timer_++;
    timers_.emplace(id, Timer{SteadyClock::now() + std::max(delay, std::chrono::milliseconds(0)),
                              std::move(call)});
    programDriverTimer();
    return id;
}

void RunLoop::cancelTimer(std::uint64_t id) {
    if (timers_.erase(id) > 0) programDriverTimer();
}

bool RunLoop::fireDueTimers() {
    bool fired = false;
    // One at a time, looked up afresh: a call may cancel or schedule others. A timer scheduled
    // by one of these calls waits for the next pass, even with no delay.
    const std::uint64_t scheduledBefore = next_timer_;
    for (;;) {
        const SteadyClock::time_point now = SteadyClock::now();
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end() && it->first < scheduledBefore; ++it) {
            if (it->second.due <= now &&
                (next == timers_.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == timers_.end()) return fired;
        std::function<void()> call = std::move(next->second.call);
        timers_.erase(next);
        call();
        fired = true;
    }
}

bool RunLoop::runDeferred() {
    std::deque<std::function<void()>> now = std::exchange(deferred_, {});
    for (std::function<void()>& call : now) call();
    return !now.empty();
}

bool RunLoop::dispatchAfterTransfers() {
    bool dispatched = runDeferred();
    // Idle notifications only once no deferred call is left.
    if (deferred_.empty())
        dispatched = NotificationQueue::defaultQueue().postWaiting() || dispatched;
    return dispatched;
}

// Streams that stay open (the change stream) are not waited for.
bool RunLoop::isQuiet() const {
    if (hasPendingWork()) return false;
    for (const auto& [id, connection] : transfers_)
        if (!connection->isOpenEnded()) return false;
    return true;
}

}  // namespace foundation
