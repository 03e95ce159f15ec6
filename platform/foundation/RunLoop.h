// The one dispatcher of the user-interface thread. It drives every asynchronous HTTP transfer
// (libcurl's multi interface) and hands its progress to the connections' delegates, then runs
// calls deferred by the platform layer, then, when nothing else is pending, posts the idle
// notification queue. Every delegate call and every idle notification therefore comes from the
// loop, never from inside the call that caused it. Timers run calls once, after a delay, from
// the loop too (the agent's retry, a stream's reconnect).
//
// Two ways to run it, never both at once:
//  - headless (tests, tools): runOnce / runUntil wait in curl_multi_poll with a time-out;
//  - inside a GUI event loop: the backend installs a RunLoopDriver, watches the sockets and the
//    timer that libcurl asks for, and reports readiness, expiry and its idle moments back.
// Single-threaded: every member is called on the user-interface thread. Lives for the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace foundation {

class NotificationQueue;
class URLConnection;

// What a GUI event loop provides to host the run loop.
class RunLoopDriver {
  public:
    enum class Watch { Remove, Read, Write, ReadWrite };

    // Start, change or stop (Remove) watching a socket of an HTTP transfer; report each
    // readiness through RunLoop::socketReady.
    virtual void watchSocket(int socket, Watch what) = 0;

    // Call RunLoop::timerExpired once, `milliseconds` from now (0: at the next turn of the
    // event loop); -1 cancels the timer. A new call replaces the previous timer.
    virtual void setTimer(long milliseconds) = 0;

    // Work waits (deferred calls or idle notifications): call RunLoop::dispatchPending once
    // the event loop has no input left to handle.
    virtual void wakeUp() = 0;

  protected:
    ~RunLoopDriver() = default;
};

class RunLoop {
  public:
    static RunLoop& main();

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Headless driving. runOnce waits at most maxWait for HTTP progress (not at all when work
    // is pending), dispatches it, the deferred calls and, when no deferred call is left, the
    // idle notifications; it returns whether it dispatched anything. Called from inside a
    // dispatch, or while a driver is installed, it does nothing: loops never nest.
    bool runOnce(std::chrono::milliseconds maxWait);
    // Runs until done() holds or the limit passes; returns done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // Driver seam. Install (or remove, nullptr) the driver while no transfer is in flight.
    void setDriver(RunLoopDriver* driver);
    void socketReady(int socket, bool readable, bool writable);
    void timerExpired();
    void dispatchPending();

    // Timers. `call` runs once, from the loop, no sooner than `delay` from now (steady time,
    // not the replaceable clock). The id, never 0, cancels it; cancelling a timer that has run
    // or an unknown id does nothing. A timer's call may schedule and cancel timers.
    std::uint64_t scheduleTimer(std::chrono::milliseconds delay, std::function<void()> call);
    void cancelTimer(std::uint64_t id);
    std::size_t timersScheduled() const { return timers_.size(); }

    // Deferred calls or idle notifications are waiting.
    bool hasPendingWork() const;
    std::size_t transfersInFlight() const { return transfers_.size(); }
    // No request in flight and nothing waiting to be dispatched (timers, and streams that stay
    // open, not counted).
    bool isQuiet() const;

  private:
    using SteadyClock = std::chrono::steady_clock;
    struct Timer {
        SteadyClock::time_point due;
        std::function<void()> call;
    };

    // Marks a dispatch under way (depth_ > 0), so that nothing run from it can start a nested
    // one.
    class Dispatching {
      public:
        explicit Dispatching(int& depth) : depth_(depth) { ++depth_; }
        ~Dispatching() { --depth_; }
        Dispatching(const Dispatching&) = delete;
        Dispatching& operator=(const Dispatching&) = delete;

      private:
        int& depth_;
    };

    RunLoop();
    ~RunLoop() = delete;  // lives as long as the process

    friend class URLConnection;
    friend class NotificationQueue;
    // The notification queue got something to post.
    void workWasAdded();
    // A connection joins the loop with its easy handle (a libcurl CURL*, null when it could not
    // be made); when it cannot be started it fails from the loop with that libcurl code.
    std::uint64_t attach(URLConnection& connection, void* easy);
    void detach(std::uint64_t id, void* easy);
    void post(std::function<void()> call);

    bool dispatchTransfers();
    bool runDeferred();
    bool dispatchAfterTransfers();
    void wakeDriverIfPending();
    // libcurl's timer callback (CURLM is void): its time-out is to be handled `milliseconds`
    // from now, -1 never.
    static int onCurlTimer(void* multi, long milliseconds, void* loop);
    // The earliest of libcurl's time-out and the timers, handed to the driver.
    std::optional<SteadyClock::time_point> nextDue() const;
    void programDriverTimer();
    // Runs the timers that are due, earliest first; returns whether any ran.
    bool fireDueTimers();

    void* multi_;  // CURLM*, owned
    RunLoopDriver* driver_ = nullptr;
    std::map<std::uint64_t, URLConnection*> transfers_;  // active connections, in start order
    std::uint64_t next_id_ = 1;
    std::deque<std::function<void()>> deferred_;
    int depth_ = 0;                          // > 0 while dispatching
    std::map<std::uint64_t, Timer> timers_;  // by id, which grows with each timer
    std::uint64_t next_timer_ = 1;
    std::optional<SteadyClock::time_point> curl_due_;  // driven mode only
};

}  // namespace foundation
