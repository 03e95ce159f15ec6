#include "server/service/CanvasPictures.h"

#include <algorithm>

#include "Classes/KVStroke.h"
#include "Classes/StrokePicture.h"
#include "tools/PngWriter.h"

namespace kvserver {

namespace {

// FNV-1a over every stroke text and its length: any change of the live strokes changes it.
std::uint64_t fingerprintOf(const std::vector<std::string>& strokes) {
    std::uint64_t h = 14695981039346656037ull;
    const auto mix = [&h](unsigned char byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    for (const std::string& s : strokes) {
        for (const char c : s) mix(static_cast<unsigned char>(c));
        for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(s.size() >> (8 * i)));
    }
    return h ^ strokes.size();
}

}  // namespace

std::shared_ptr<const std::string> CanvasPictures::draw(const std::vector<std::string>& strokes) {
    const StrokePicture picture(readStrokesHistory(strokes));
    const std::vector<std::uint8_t> png =
        png::encode(picture.display(), picture.renderer().width(), picture.renderer().height());
    return std::make_shared<const std::string>(png.begin(), png.end());
}

std::shared_ptr<const std::string> CanvasPictures::picture(
    const std::string& canvas, const std::vector<std::string>& strokes) {
    const std::uint64_t fingerprint = fingerprintOf(strokes);
    {
        const std::lock_guard<std::mutex> hold(cache_mutex_);
        const auto found = cache_.find(canvas);
        if (found != cache_.end() && found->second.fingerprint == fingerprint) {
            found->second.used = ++requests_;
            return found->second.png;
        }
    }
    const std::shared_ptr<const std::string> png = draw(strokes);
    const std::lock_guard<std::mutex> hold(cache_mutex_);
    ++drawn_;
    if (cache_.size() >= kCacheSize && cache_.find(canvas) == cache_.end()) {
        const auto oldest = std::min_element(
            cache_.begin(), cache_.end(),
            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        cache_.erase(oldest);
    }
    cache_[canvas] = Entry{fingerprint, ++requests_, png};
    return png;
}

std::size_t CanvasPictures::drawn() const {
    const std::lock_guard<std::mutex> hold(cache_mutex_);
    return drawn_;
}

}  // namespace kvserver
