#include "platform/foundation/BackoffTimer.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "platform/foundation/RunLoop.h"

namespace foundation {

namespace {

// A share of the wait taken off at random: [0, jitter) of it.
BackoffTimer::Duration jittered(BackoffTimer::Duration wait, double jitter) {
    if (jitter <= 0.0) return wait;
    static std::minstd_rand random{std::random_device{}()};
    const double off = std::uniform_real_distribution<double>(0.0, std::min(jitter, 1.0))(random);
    return BackoffTimer::Duration(std::llround(double(wait.count()) * (1.0 - off)));
}

}  // namespace

BackoffTimer::~BackoffTimer() {
    cancel();
}

void BackoffTimer::failed(std::function<void()> retry, std::optional<Duration> asked) {
    cancel();
    const Duration wait = asked ? std::max(*asked, Duration(0)) : jittered(next_, jitter_);
    next_ = std::min(next_ * 2, longest_);
    retry_ = std::move(retry);
    schedule(wait);
}

void BackoffTimer::hurry() {
    if (timer_ == 0) return;
    RunLoop::main().cancelTimer(std::exchange(timer_, 0));
    schedule(Duration(0));
}

// The retry is moved out before it runs, so that it may call failed() again.
void BackoffTimer::schedule(Duration wait) {
    timer_ = RunLoop::main().scheduleTimer(wait, [this] {
        timer_ = 0;
        std::function<void()> retry = std::move(retry_);
        retry();
    });
}

void BackoffTimer::succeeded() {
    cancel();
    next_ = first_;
}

void BackoffTimer::cancel() {
    if (timer_ != 0) RunLoop::main().cancelTimer(std::exchange(timer_, 0));
    retry_ = nullptr;
}

}  // namespace foundation
