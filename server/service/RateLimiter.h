// A share of requests per client address: a bucket of `burst` tokens per address, filled at
// `rate` tokens a second, one token a request. The service keeps one for writes and one for
// searches; it is called from any I/O thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kvserver {

class RateLimiter {
  public:
    // A `rate` of 0 lets every request through.
    RateLimiter(double rate, double burst);

    // Takes a token of `address`: 0 when it had one, else the seconds until it has one again
    // (what a 429 tells in Retry-After), taking nothing.
    long wait(const std::string& address);

  private:
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point at;
    };
    const double rate_;
    const double burst_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> byAddress_;
};

}  // namespace kvserver
