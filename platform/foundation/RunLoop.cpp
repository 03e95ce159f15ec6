/*
 * Turns libcurl's progress, expired timers and deferred calls into calls made from one dispatcher.
 * In headless use runOnce polls and performs the transfers itself; with a driver installed,
 * socketReady, timerExpired and dispatchPending are the entries, and libcurl's callbacks tell the
 * driver what to watch. Both ways end in dispatchTransfers, which reaches connections by id
 * through transfers_. depth_ is raised during a dispatch and makes these entries return at once,
 * so a delegate cannot start a nested pass.
 */
#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/foundation/Curl_p.h"
#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/URLConnection.h"

namespace foundation {

namespace {

CURLM* multiOf(void* multi) {
    return static_cast<CURLM*>(multi);
}

int onSocket(CURL*, curl_socket_t socket, int what, void* driver, void*) {
    RunLoopDriver::Watch watch = RunLoopDriver::Watch::Remove;
    if (what == CURL_POLL_IN) watch = RunLoopDriver::Watch::Read;
    if (what == CURL_POLL_OUT) watch = RunLoopDriver::Watch::Write;
    if (what == CURL_POLL_INOUT) watch = RunLoopDriver::Watch::ReadWrite;
    static_cast<RunLoopDriver*>(driver)->watchSocket(int(socket), watch);
    return 0;
}

}  // namespace

RunLoop::RunLoop() {
    curl::initialize();
    multi_ = curl_multi_init();
}

bool RunLoop::hasPendingWork() const {
    return !deferred_.empty() || !NotificationQueue::defaultQueue().empty();
}

bool RunLoop::runOnce(std::chrono::milliseconds maxWait) {
    if (depth_ > 0 || driver_ != nullptr) return false;
    Dispatching dispatching(depth_);
    long long wait = hasPendingWork() ? 0 : std::max<long long>(0, maxWait.count());
    // The nearest timer shortens the wait. With maxWait 5 ms and a timer due in 2.3 ms, left
    // rounds up to 3 and the poll waits at most 3 ms; rounding down would wake before the timer is
    // due. An overdue timer gives 0.
    if (const auto due = nextDue()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - SteadyClock::now());
        wait = std::min<long long>(wait, std::max<long long>(0, left.count()));
    }
    // The cap keeps a very long wait within int.
    curl_multi_poll(multiOf(multi_), nullptr, 0, int(std::min<long long>(wait, 1 << 30)), nullptr);
    int running = 0;
    curl_multi_perform(multiOf(multi_), &running);
    const bool transfers = dispatchTransfers();
    const bool timers = fireDueTimers();
    // dispatchAfterTransfers stands first so that short-circuiting cannot skip it when transfers
    // or timers already did something.
    return dispatchAfterTransfers() || transfers || timers;
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    // A slice short enough to notice a condition that no socket of ours announces.
    constexpr std::chrono::milliseconds slice(5);
    while (!done()) {
        const Clock::time_point now = Clock::now();
        // With a dispatch under way or a driver installed runOnce returns at once, so without this
        // test the loop would spin until the deadline.
        if (now >= deadline || depth_ > 0 || driver_ != nullptr) return false;
        runOnce(std::min<std::chrono::milliseconds>(
            slice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
    return true;
}

void RunLoop::setDriver(RunLoopDriver* driver) {
    driver_ = driver;
    CURLM* multi = multiOf(multi_);
    if (driver != nullptr) {
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(driver));
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onCurlTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
        // Timers scheduled and work queued before the driver came have not been announced to it,
        // so both are passed on now.
        programDriverTimer();
        wakeDriverIfPending();
    } else {
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr);
        // Only timerExpired and onCurlTimer clear this time-out, and neither runs without a
        // driver; left set, it would soon make every runOnce wait 0 ms.
        curl_due_.reset();
    }
}

void RunLoop::socketReady(int socket, bool readable, bool writable) {
    if (depth_ > 0 || driver_ == nullptr) return;
    Dispatching dispatching(depth_);
    const int mask = (readable ? CURL_CSELECT_IN : 0) | (writable ? CURL_CSELECT_OUT : 0);
    int running = 0;
    curl_multi_socket_action(multiOf(multi_), curl_socket_t(socket), mask, &running);
    dispatchTransfers();
    wakeDriverIfPending();
}

void RunLoop::timerExpired() {
    if (depth_ > 0 || driver_ == nullptr) return;
    {
        Dispatching dispatching(depth_);
        // The driver has a single timer for libcurl and for timers_, so an expiry may be meant for
        // either.
        if (curl_due_ && *curl_due_ <= SteadyClock::now()) {
            // Cleared before the call, because libcurl may set a new time-out through onCurlTimer
            // during it, and a later reset would lose that one.
            curl_due_.reset();
            int running = 0;
            curl_multi_socket_action(multiOf(multi_), CURL_SOCKET_TIMEOUT, 0, &running);
            dispatchTransfers();
        }
        fireDueTimers();
    }
    // The driver's timer fires once, so whatever is still to come has to be armed again.
    programDriverTimer();
    wakeDriverIfPending();
}

int RunLoop::onCurlTimer(void*, long milliseconds, void* loop) {
    RunLoop& self = *static_cast<RunLoop*>(loop);
    // A negative value leaves the time-out cleared; 0 makes it due now. The callback only records
    // and arms, and the time-out itself is handled later in timerExpired.
    self.curl_due_.reset();
    if (milliseconds >= 0)
        self.curl_due_ = SteadyClock::now() + std::chrono::milliseconds(milliseconds);
    self.programDriverTimer();
    return 0;
}

std::optional<RunLoop::SteadyClock::time_point> RunLoop::nextDue() const {
    std::optional<SteadyClock::time_point> due = curl_due_;
    for (const auto& [id, timer] : timers_)
        if (!due || timer.due < *due) due = timer.due;
    return due;
}

void RunLoop::programDriverTimer() {
    if (driver_ == nullptr) return;
    const auto due = nextDue();
    if (!due) {
        driver_->setTimer(-1);
        return;
    }
    // Rounded up so that the expiry finds something due: 0.4 ms left becomes 1, where 0 would fire
    // early and be armed again for nothing. Overdue times become 0, never negative, since -1 would
    // cancel.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - SteadyClock::now());
    driver_->setTimer(long(std::max<long long>(0, left.count())));
}

void RunLoop::dispatchPending() {
    if (depth_ > 0) return;
    Dispatching dispatching(depth_);
    dispatchAfterTransfers();
    // Work added by the calls just made gets another wake-up instead of a loop here, so the event
    // loop can handle input in between.
    wakeDriverIfPending();
}

void RunLoop::workWasAdded() {
    // Inside a dispatch no wake-up is needed: socketReady, timerExpired and dispatchPending each
    // finish with wakeDriverIfPending.
    if (driver_ != nullptr && depth_ == 0) driver_->wakeUp();
}

void RunLoop::wakeDriverIfPending() {
    if (driver_ != nullptr && hasPendingWork()) driver_->wakeUp();
}

std::uint64_t RunLoop::attach(URLConnection& connection, void* easy) {
    // Ids start at 1, which leaves 0 free for a connection that is no longer attached.
    const std::uint64_t id = next_id_++;
    transfers_.emplace(id, &connection);
    CURLcode failure = CURLE_FAILED_INIT;
    if (easy != nullptr) {
        const CURLMcode added = curl_multi_add_handle(multiOf(multi_), static_cast<CURL*>(easy));
        if (added == CURLM_OK) return id;
        failure = added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
    // The failure is deferred because attach runs inside the connection's constructor, before id_
    // is set. The call holds the id, not the pointer, so a connection cancelled in the meantime is
    // simply not found.
    post([this, id, failure] {
        auto it = transfers_.find(id);
        if (it != transfers_.end()) it->second->complete(failure);
    });
    return id;
}

void RunLoop::detach(std::uint64_t id, void* easy) {
    // An id already detached, or 0, ends here, so the destructor may cancel after the transfer has
    // completed.
    if (transfers_.erase(id) == 0) return;
    if (easy != nullptr) curl_multi_remove_handle(multiOf(multi_), static_cast<CURL*>(easy));
}

void RunLoop::post(std::function<void()> call) {
    deferred_.push_back(std::move(call));
    if (driver_ != nullptr && depth_ == 0) driver_->wakeUp();
}

// Hands the progress of the last libcurl call to the delegates: every header and piece of body
// first, then the ends. Delegates may cancel or destroy any connection, so each is looked up
// afresh.
bool RunLoop::dispatchTransfers() {
    std::vector<std::pair<std::uint64_t, int>> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multiOf(multi_), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        // Reduced to id and result before any delegate runs, since a delegate may destroy the
        // connection and with it the handle that the message names.
        ended.emplace_back(reinterpret_cast<URLConnection*>(owner)->id_, message->data.result);
    }
    // Ids are gathered first because delegates may start or cancel connections, which changes
    // transfers_ and could invalidate the iterator. Connections they start wait for a later pass.
    std::vector<std::uint64_t> withData;
    for (const auto& [id, connection] : transfers_) {
        if (connection->hasProgress()) withData.push_back(id);
    }
    for (std::uint64_t id : withData) {
        auto it = transfers_.find(id);
        if (it != transfers_.end() && it->second->response_pending_) it->second->deliverResponse();
        // Looked up again, as the response delegate may have cancelled this connection or
        // destroyed it.
        it = transfers_.find(id);
        if (it != transfers_.end() && !it->second->pending_.empty()) it->second->deliverData();
    }
    for (const auto& [id, code] : ended) {
        auto it = transfers_.find(id);
        if (it != transfers_.end()) it->second->complete(code);
    }
    return !withData.empty() || !ended.empty();
}

}  // namespace foundation
