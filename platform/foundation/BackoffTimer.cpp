#include "platform/foundation/BackoffTimer.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/RunLoop.h"

namespace foundation {

BackoffTimer::~BackoffTimer() {
    cancel();
}

void BackoffTimer::failed(std::function<void()> retry, std::optional<Duration> asked) {
    cancel();
    const Duration wait = asked ? std::max(*asked, Duration(0)) : next_;
    next_ = std::min(next_ * 2, longest_);
    timer_ = RunLoop::main().scheduleTimer(wait, [this, retry = std::move(retry)] {
        timer_ = 0;
        retry();
    });
}

void BackoffTimer::succeeded() {
    cancel();
    next_ = first_;
}

void BackoffTimer::cancel() {
    if (timer_ != 0) RunLoop::main().cancelTimer(std::exchange(timer_, 0));
}

}  // namespace foundation
