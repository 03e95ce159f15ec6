// A share of requests per key: a bucket of `burst` tokens per key, filled at `rate` tokens a
// second, one token a request. The service keeps them for writes and searches (by client
// address) and for previews (by painter and by canvas); it is called from any I/O thread.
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

    // Takes a token of `key`: 0 when it had one, else the seconds until it has one again
    // (what a 429 tells in Retry-After), taking nothing.
    long wait(const std::string& key);

  private:
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point at;
    };
    const double rate_;
    const double burst_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> byKey_;
};

}  // namespace kvserver
