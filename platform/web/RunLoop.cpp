// The run loop of the browser build. The browser's event loop is the one that waits: HTTP
// progress arrives as its tasks (see URLConnection.cpp), deferred calls and idle notifications
// run in a task of their own, queued as soon as work is added, and the timers are the
// browser's timeouts. So every delegate call and idle notification still comes from the loop,
// after the handler that caused it has returned, and nothing here ever blocks.
#include "platform/foundation/RunLoop.h"

#include <emscripten/eventloop.h>

#include <algorithm>
#include <utility>

#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/URLConnection.h"
#include "platform/web/Transfer_p.h"

namespace foundation {

namespace {

// The browser's timeouts queued for the loop: the task that dispatches pending work, and the
// one for the earliest timer (0: none).
long wakeTask = 0;
long timerTask = 0;

void onWake(void*) {
    wakeTask = 0;
    RunLoop::main().dispatchPending();
}

void onTimer(void*) {
    timerTask = 0;
    RunLoop::main().timerExpired();
}

}  // namespace

RunLoop::RunLoop() : multi_(nullptr) {}

// A fetch's report that arrived while a dispatch was under way waits as pending work.
bool RunLoop::hasPendingWork() const {
    return !deferred_.empty() || !NotificationQueue::defaultQueue().empty() ||
           !fetchReports().empty();
}

// The browser delivers HTTP progress by itself: a turn here only runs what is due.
bool RunLoop::runOnce(std::chrono::milliseconds) {
    if (depth_ > 0) return false;
    Dispatching dispatching(depth_);
    const bool transfers = dispatchTransfers();
    const bool timers = fireDueTimers();
    return dispatchAfterTransfers() || transfers || timers;
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const SteadyClock::time_point deadline = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() >= deadline || !runOnce(std::chrono::milliseconds(0))) break;
    }
    return done();
}

void RunLoop::setDriver(RunLoopDriver* driver) {
    driver_ = driver;
}

// A fetch has reported (the socket stands for nothing here).
void RunLoop::socketReady(int, bool, bool) {
    if (depth_ > 0) return;
    {
        Dispatching dispatching(depth_);
        dispatchTransfers();
    }
    wakeDriverIfPending();
}

// Hands the fetches' reports to their delegates in the order they came: the header, the
// pieces of the body, the end. Delegates may cancel or destroy any connection, so each is
// looked up afresh; a report of a connection that was cancelled meanwhile reaches no one.
bool RunLoop::dispatchTransfers() {
    std::deque<FetchReport> reports = std::exchange(fetchReports(), {});
    for (FetchReport& report : reports) {
        auto it = transfers_.find(report.id);
        if (it == transfers_.end()) continue;
        URLConnection& connection = *it->second;
        switch (report.kind) {
            case FetchReport::Kind::Response:
                connection.transfer_->status = report.status;
                connection.transfer_->fields = std::move(report.bytes);
                connection.deliverResponse();
                break;
            case FetchReport::Kind::Data:
                if (report.bytes.empty()) break;
                connection.pending_ = std::move(report.bytes);
                connection.deliverData();
                break;
            case FetchReport::Kind::Done:
                connection.complete(0);
                break;
            case FetchReport::Kind::Failed:
                connection.transfer_->error = URLError{FetchFailed, std::move(report.bytes)};
                connection.complete(FetchFailed);
                break;
        }
    }
    return !reports.empty();
}

void RunLoop::timerExpired() {
    if (depth_ > 0) return;
    {
        Dispatching dispatching(depth_);
        fireDueTimers();
    }
    programDriverTimer();
    wakeDriverIfPending();
}

std::optional<RunLoop::SteadyClock::time_point> RunLoop::nextDue() const {
    std::optional<SteadyClock::time_point> due;
    for (const auto& [id, timer] : timers_)
        if (!due || timer.due < *due) due = timer.due;
    return due;
}

// One browser timeout stands for the earliest timer; curl_due_ holds when it fires.
void RunLoop::programDriverTimer() {
    const auto due = nextDue();
    if (due == curl_due_ && (timerTask != 0 || !due)) return;
    if (timerTask != 0) emscripten_clear_timeout(timerTask);
    timerTask = 0;
    curl_due_ = due;
    if (!due) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - SteadyClock::now());
    timerTask =
        emscripten_set_timeout(onTimer, double(std::max<long long>(0, left.count())), nullptr);
}

void RunLoop::dispatchPending() {
    if (depth_ > 0) return;
    {
        Dispatching dispatching(depth_);
        dispatchTransfers();
        dispatchAfterTransfers();
    }
    wakeDriverIfPending();
}

void RunLoop::workWasAdded() {
    wakeDriverIfPending();
}

// Queues the dispatching task once; it runs after whatever the browser is handling now.
void RunLoop::wakeDriverIfPending() {
    if (wakeTask == 0 && hasPendingWork()) wakeTask = emscripten_set_timeout(onWake, 0, nullptr);
}

std::uint64_t RunLoop::attach(URLConnection& connection, void*) {
    const std::uint64_t id = next_id_++;
    transfers_.emplace(id, &connection);
    return id;
}

void RunLoop::detach(std::uint64_t id, void*) {
    transfers_.erase(id);
}

void RunLoop::post(std::function<void()> call) {
    deferred_.push_back(std::move(call));
    wakeDriverIfPending();
}

}  // namespace foundation
