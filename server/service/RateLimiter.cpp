/*
 * Keeps a token bucket per key under one mutex and refills it only when the key is asked about, by
 * the time passed since its last call.
 */
#include "server/service/RateLimiter.h"

#include <algorithm>
#include <cmath>

namespace kvserver {

// With a burst below 1 no bucket could ever hold the whole token a request takes.
RateLimiter::RateLimiter(double rate, double burst) : rate_(rate), burst_(std::max(burst, 1.0)) {}

long RateLimiter::wait(const std::string& key) {
    if (rate_ <= 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (byKey_.size() > 100000) {
        // Buckets that have filled up again are the same as no bucket: drop them.
        for (auto it = byKey_.begin(); it != byKey_.end();) {
            const double since = std::chrono::duration<double>(now - it->second.at).count();
            if (it->second.tokens + since * rate_ >= burst_)
                it = byKey_.erase(it);
            else
                ++it;
        }
    }
    auto [it, fresh] = byKey_.try_emplace(key, Bucket{burst_, now});
    Bucket& b = it->second;
    if (!fresh) {
        const double since = std::chrono::duration<double>(now - b.at).count();
        b.tokens = std::min(burst_, b.tokens + since * rate_);
        b.at = now;
    }
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return 0;
    }
    // With 0.25 tokens left at 0.5 a second, 0.75 / 0.5 = 1.5 s is rounded up to 2.
    return std::max(1L, long(std::ceil((1 - b.tokens) / rate_)));
}

}  // namespace kvserver
