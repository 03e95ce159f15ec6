// Seeded random strokes and histories for the renderer's tests.
#pragma once

#include <cstdint>
#include <random>

#include "Classes/KVStroke.h"
#include "Classes/render/StrokePicture.h"

namespace testsupport {

// A stroke of any kind a history holds: all three layers and some that do not exist, widths
// 1 to 25, densities 0 to 255, any colour word (black and white among them), one-point taps,
// long finger drags and points beyond the canvas; a server time as the server gives it, or 0
// for one not returned yet. Only raw generator output is used, so it is the same everywhere.
inline KVStroke randomStroke(std::mt19937& rng) {
    const auto pick = [&](int n) { return int(rng() % std::uint32_t(n)); };
    const std::int32_t layers[] = {0, 1, 2, 0, 1, 2, 0, 1, 2, -1, 3, 7};
    const std::int32_t colors[] = {std::int32_t(0xFF000000u), -1, 0};
    KVStroke s;
    s.client_time = 1000 + pick(5000);
    s.server_time = pick(4) == 0 ? 0 : 1 + pick(100000);
    s.layer = layers[pick(12)];
    s.pen_properties.width = 1 + pick(25);
    s.pen_properties.density = pick(8) == 0 ? 255 : pick(256);
    s.pen_properties.color = pick(3) == 0 ? colors[pick(2)] : std::int32_t(rng());
    const int points = pick(5) == 0 ? 1 : 2 + pick(40);
    std::int32_t x = pick(StrokePicture::kWidth + 40) - 20;
    std::int32_t y = pick(StrokePicture::kHeight + 40) - 20;
    for (int p = 0; p < points; ++p) {
        s.points_x.push_back(x);
        s.points_y.push_back(y);
        x += pick(33) - 16, y += pick(33) - 16;
    }
    return s;
}

// Where the history files a stroke.
inline StrokeKey keyOf(const KVStroke& s) {
    return {s.server_time == 0 ? kInitServerTime : s.server_time, s.client_time};
}

inline StrokesHistory randomHistory(std::uint32_t seed, int count) {
    std::mt19937 rng(seed);
    StrokesHistory history;
    for (int i = 0; i < count; ++i) {
        KVStroke s = randomStroke(rng);
        history[keyOf(s)] = s;
    }
    return history;
}

}  // namespace testsupport
