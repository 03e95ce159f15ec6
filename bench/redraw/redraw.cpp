// kelvaro-redraw: the full redraw of a 10,000-stroke canvas, the same in the native build and
// in the WebAssembly one (run by node, the browser's engine), so that the two can be set side by
// side in one run of make bench (bench/web.sh). The strokes come from a fixed seed through our
// own generator, not the standard library's distributions, which differ between libraries.
//
//   kelvaro-redraw [--strokes N] [--rounds N] [--scale N]
//                                               one JSON line: milliseconds per redraw (the
//                                               best and the mean) at N pixels a point (1 to 4,
//                                               default 1) and the picture's checksum
//   kelvaro-redraw --lines [--strokes N]        the strokes' text lines, for seeding a server
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Classes/KVStroke.h"
#include "Classes/render/StrokePicture.h"

namespace {

// A 64-bit linear congruential generator: the same numbers everywhere.
struct Lcg {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return std::uint32_t(state >> 33);
    }
    std::int32_t below(std::int32_t n) { return std::int32_t(next() % std::uint32_t(n)); }
};

// Painters' strokes: a few to some dozens of points wandering over the canvas, every width,
// density and layer, mostly opaque colours.
StrokesHistory makeStrokes(int count) {
    Lcg rng{20261224};
    StrokesHistory history;
    for (int i = 0; i < count; ++i) {
        KVStroke s;
        s.client_time = 1766534400000 + i;
        s.server_time = 1766534400000 + i;
        s.user_name = "bench@20261224000000000";
        s.layer = rng.below(3);
        s.pen_properties.color = std::int32_t(0xFF000000u | (rng.next() & 0xFFFFFFu));
        s.pen_properties.width = 1 + rng.below(25);
        s.pen_properties.density = 64 + rng.below(192);
        std::int32_t x = rng.below(320), y = rng.below(480);
        const int points = 2 + rng.below(30);
        for (int p = 0; p < points; ++p) {
            s.points_x.push_back(x);
            s.points_y.push_back(y);
            x = std::clamp(x + rng.below(41) - 20, -10, 330);
            y = std::clamp(y + rng.below(41) - 20, -10, 490);
        }
        history.emplace(StrokeKey{s.server_time, s.client_time}, s);
    }
    return history;
}

std::uint64_t checksum(const gfx::Pixel* pixels, std::size_t count) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < count; ++i) {
        h ^= pixels[i];
        h *= 1099511628211ull;
    }
    return h;
}

int number(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int strokes = number(argc, argv, "--strokes", 10000);
    const StrokesHistory history = makeStrokes(strokes);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lines") == 0) {
            for (const auto& [key, stroke] : history)
                std::printf("%s\n", stroke.toString().c_str());
            return 0;
        }
    }
    const int rounds = number(argc, argv, "--rounds", 5);
    const int scale = std::min(4, number(argc, argv, "--scale", 1));
    // On the calling thread: the browser build draws on one, and so the native one is set
    // beside it.
    StrokePicture picture({}, scale, nullptr);
    double best = 1e300, total = 0.0;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        picture.draw(history);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        best = std::min(best, ms);
        total += ms;
    }
    const std::size_t pixels = picture.renderer().pixelCount();
    std::printf(
        "{\"strokes\": %d, \"scale\": %d, \"rounds\": %d, \"best_ms\": %.3f, "
        "\"mean_ms\": %.3f, \"checksum\": \"%016llx\"}\n",
        strokes, scale, rounds, best, total / rounds,
        static_cast<unsigned long long>(checksum(picture.display(), pixels)));
    return 0;
}
