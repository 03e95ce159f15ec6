// Pictures of canvases for GET /canvas/<id>.png: the live strokes filed as the app restores a
// saved history and drawn by the app's stroke renderer, encoded as PNG. The last picture of
// each canvas is kept until its strokes change. Thread-safe: storage threads call it
// concurrently, and each draws into a picture of its own without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvserver {

class CanvasPictures {
  public:
    // How many canvases' pictures are kept at once; beyond that the oldest ones are dropped.
    static constexpr std::size_t kCacheSize = 64;

    // The PNG of a canvas whose live strokes are `strokes` (stored texts, in key order).
    std::shared_ptr<const std::string> picture(const std::string& canvas,
                                               const std::vector<std::string>& strokes);

    // How many pictures were drawn rather than taken from the cache (for tests and logs).
    std::size_t drawn() const;

  private:
    struct Entry {
        std::uint64_t fingerprint = 0;
        std::uint64_t used = 0;  // when it was last asked for, in requests
        std::shared_ptr<const std::string> png;
    };
    static std::shared_ptr<const std::string> draw(const std::vector<std::string>& strokes);

    mutable std::mutex cache_mutex_;
    std::unordered_map<std::string, Entry> cache_;
    std::uint64_t requests_ = 0;
    std::size_t drawn_ = 0;
};

}  // namespace kvserver
