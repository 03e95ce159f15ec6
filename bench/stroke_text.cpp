// Reading and writing a canvas fetch's worth of stroke lines (100,000 strokes of 20 points),
// beside the floor: a plain scan that finds every space of the same bytes with memchr.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Classes/KVStroke.h"

namespace {

constexpr int kStrokes = 100000;
constexpr int kPoints = 20;

// Built on the first call and shared by the benchmarks, which all call it before their timed
// loops. The fixed seed gives the same bytes on every run; adding, removing or reordering a draw
// from rng changes all that follow.
const std::vector<std::string>& replyLines() {
    static const std::vector<std::string> lines = [] {
        std::mt19937 rng(42);
        std::vector<std::string> out;
        out.reserve(kStrokes);
        for (int i = 0; i < kStrokes; ++i) {
            KVStroke s;
            s.client_time = 1766400000000 + i * 37;
            s.server_time = s.client_time + 150;
            // The remainders by 7 and 900 share no factor, so the names repeat only after 6300
            // strokes.
            s.user_name = "painter" + std::to_string(i % 7) + "@20261222101010" +
                          std::to_string(100 + i % 900);
            // The top byte is fully set, so the signed value is negative: 0xFF123456 is written as
            // -15584170.
            s.pen_properties.color = std::int32_t(0xFF000000u | (rng() & 0xFFFFFFu));
            s.pen_properties.width = int(1 + rng() % 25);
            s.pen_properties.density = int(64 + rng() % 192);
            s.layer = int(rng() % 3);
            int x = int(rng() % 320), y = int(rng() % 480);
            for (int p = 0; p < kPoints; ++p) {
                // Each step moves by -8 to 8 from the last point, so coordinates stay near each
                // other and can drop below zero.
                x += int(rng() % 17) - 8;
                y += int(rng() % 17) - 8;
                s.points_x.push_back(x);
                s.points_y.push_back(y);
            }
            out.push_back("public@20261222101010123: append: " + s.toString());
        }
        return out;
    }();
    return lines;
}

std::int64_t totalBytes(const std::vector<std::string>& lines) {
    std::int64_t n = 0;
    for (const std::string& l : lines) n += std::int64_t(l.size());
    return n;
}

void BM_ScanSpaces(benchmark::State& state) {
    const auto& lines = replyLines();
    for (auto _ : state) {
        std::size_t spaces = 0;
        for (const std::string& l : lines) {
            const char* p = l.data();
            const char* end = p + l.size();
            // Stepping past each hit may bring p to end; memchr then gets length 0 and returns
            // null, which ends the loop.
            while ((p = static_cast<const char*>(std::memchr(p, ' ', std::size_t(end - p)))) !=
                   nullptr) {
                ++spaces;
                ++p;
            }
        }
        benchmark::DoNotOptimize(spaces);
    }
    state.SetBytesProcessed(state.iterations() * totalBytes(lines));
}

void BM_ReadStrokes(benchmark::State& state) {
    const auto& lines = replyLines();
    for (auto _ : state) {
        std::size_t points = 0;
        for (const std::string& l : lines) {
            // Takes the whole line, with the canvas and command in front of the stroke.
            const KVStroke s(l);
            points += s.points_x.size();
        }
        benchmark::DoNotOptimize(points);
    }
    state.SetBytesProcessed(state.iterations() * totalBytes(lines));
}

// The strokes are parsed before timing starts. The byte count comes from toString() and not from
// the lines, whose prefix isn't written here.
void BM_WriteStrokes(benchmark::State& state) {
    const auto& lines = replyLines();
    std::vector<KVStroke> strokes;
    std::int64_t bytes = 0;
    for (const std::string& l : lines) strokes.emplace_back(l);
    for (const KVStroke& s : strokes) bytes += std::int64_t(s.toString().size());
    for (auto _ : state) {
        std::size_t written = 0;
        for (const KVStroke& s : strokes) written += s.toString().size();
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

// One iteration covers all 100,000 lines, hence milliseconds.
BENCHMARK(BM_ScanSpaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStrokes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteStrokes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
