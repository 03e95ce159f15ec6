// Points, sizes and rectangles in drawing units (floats), and whole-pixel rectangles for
// the parts of a bitmap an operation touches. Conversions from floats never overflow.
#pragma once

#include <cstdint>
#include <limits>

namespace gfx {

struct Point {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const Point&) const = default;
};

struct Size {
    float width = 0.0f;
    float height = 0.0f;
    bool operator==(const Size&) const = default;
};

struct Rect {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    bool operator==(const Rect&) const = default;
};

// Truncates toward zero; NaN gives 0 and values beyond the int range give its limits.
inline std::int32_t truncToInt(double v) {
    if (!(v == v)) return 0;
    if (v <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return std::int32_t(v);
}

// Truncates toward zero into ±2^53, NaN giving 0: wide enough for any float rectangle's
// corners, small enough that sums of two never overflow.
inline std::int64_t truncToInt64(double v) {
    constexpr double kLimit = 9007199254740992.0;
    if (!(v == v)) return 0;
    if (v <= -kLimit) return -std::int64_t(kLimit);
    if (v >= kLimit) return std::int64_t(kLimit);
    return std::int64_t(v);
}

// A rectangle of whole pixels; empty when width or height is not positive.
struct PixelRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const PixelRect&) const = default;

    // Truncates the origin toward zero and the size likewise, a negative size giving 0.
    static PixelRect truncated(const Rect& r) {
        const std::int64_t w = truncToInt64(r.width), h = truncToInt64(r.height);
        return {truncToInt64(r.x), truncToInt64(r.y), w < 0 ? 0 : w, h < 0 ? 0 : h};
    }

    // This rectangle cut to 0 <= x < w, 0 <= y < h; an empty result has size 0.
    PixelRect cutTo(std::int64_t w, std::int64_t h) const {
        if (empty()) return {};
        const std::int64_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
        const std::int64_t x1 = x + width > w ? w : x + width;
        const std::int64_t y1 = y + height > h ? h : y + height;
        if (x1 <= x0 || y1 <= y0) return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }
};

}  // namespace gfx
