// A retry on the run loop that waits longer after each failure: the first wait is `first`, each
// next one twice as long up to `longest`, and a success starts again from `first`. A wait the
// peer asked for (an HTTP Retry-After) replaces the computed one once. With jitter, each computed
// wait is drawn at random between (1 - jitter) times it and it, so that clients that lost the
// same server do not all come back in the same instant. Owns at most one timer, cancelled when
// it is destroyed. User-interface thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace foundation {

class BackoffTimer {
  public:
    using Duration = std::chrono::milliseconds;

    // `jitter` from 0 (every wait exactly as computed) to 1.
    explicit BackoffTimer(Duration first = Duration(1000), Duration longest = Duration(30000),
                          double jitter = 0.0)
        : first_(first), longest_(longest), next_(first), jitter_(jitter) {}
    ~BackoffTimer();
    BackoffTimer(const BackoffTimer&) = delete;
    BackoffTimer& operator=(const BackoffTimer&) = delete;

    // After a failure: `retry` runs once, after the next wait (or `asked`, when given), from the
    // loop. A retry already waiting is replaced.
    void failed(std::function<void()> retry, std::optional<Duration> asked = std::nullopt);
    // After a success: nothing waits, and the next failure waits `first` again.
    void succeeded();
    // The retry waiting runs at once (from the loop), and the waits go on as they stood: the
    // peer is known to answer again. Nothing happens when no retry waits.
    void hurry();
    bool isWaiting() const { return timer_ != 0; }
    // The wait the next failure would get.
    Duration nextWait() const { return next_; }

  private:
    void cancel();
    void schedule(Duration wait);

    Duration first_, longest_, next_;
    double jitter_;
    std::function<void()> retry_;  // the one waiting, for hurry
    std::uint64_t timer_ = 0;      // the run loop's timer, 0 when none waits
};

}  // namespace foundation
