// Reading a change stream's bytes into events, as the app's stream reads them from the network
// in 16 KiB pieces: 10,000 append events of 20-point strokes, beside the floor, a plain scan
// that finds every line end of the same pieces with memchr.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "Classes/KVStroke.h"
#include "Classes/Protocol.h"
#include "platform/foundation/EventStreamReader.h"

namespace {

constexpr int kEvents = 10000;
constexpr int kPoints = 20;
constexpr std::size_t kPiece = 16384;

// Built once, on the first call, and shared by both benchmarks; each calls this before its timed
// loop, so making the text is not measured. The fixed seed gives both the same bytes.
const std::string& streamBytes() {
    static const std::string bytes = [] {
        std::mt19937 rng(42);
        std::string out;
        for (int i = 0; i < kEvents; ++i) {
            KVStroke s;
            s.client_time = 1766400000000 + i * 37;
            s.server_time = s.client_time + 150;
            s.user_name = "painter" + std::to_string(i % 7) + "@20261222101010123";
            s.layer = int(rng() % 3);
            int x = int(rng() % 320), y = int(rng() % 480);
            // Each step moves a coordinate by -8 to 8 and nothing clamps it: a start of 0 can give
            // -8, so the text may hold negative numbers.
            for (int p = 0; p < kPoints; ++p) {
                x += int(rng() % 17) - 8;
                y += int(rng() % 17) - 8;
                s.points_x.push_back(x);
                s.points_y.push_back(y);
            }
            out += "id: " + std::to_string(i + 1) + "\ndata: ";
            protocol::appendStrokeReply(out, "public@20261222101010123", s.toString());
            out += '\n';
            // A line starting with a colon is a comment in the event stream format and carries no
            // data; i = 0, 100, ... 9900 put in 100 of them.
            if (i % 100 == 0) out += ":\n\n";
        }
        return out;
    }();
    return bytes;
}

void BM_ScanLineEnds(benchmark::State& state) {
    const std::string& bytes = streamBytes();
    for (auto _ : state) {
        std::size_t ends = 0;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            const char* p = bytes.data() + at;
            const char* end = bytes.data() + std::min(bytes.size(), at + kPiece);
            // Stepping past each hit keeps memchr from finding it again. When the newline is the
            // piece's last byte, p reaches end, the next search has length 0 and the loop stops.
            while ((p = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)))) !=
                   nullptr) {
                ++ends;
                ++p;
            }
        }
        benchmark::DoNotOptimize(ends);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}

void BM_ReadEvents(benchmark::State& state) {
    const std::string& bytes = streamBytes();
    for (auto _ : state) {
        // One reader lives through all the pieces of a pass, since a cut every 16384 bytes can
        // fall inside a line; a new pass starts with a new reader.
        foundation::EventStreamReader reader;
        std::size_t events = 0;
        const auto count = [&](const foundation::StreamEvent& e) {
            events += e.data.size() > 0;
            return true;
        };
        // substr shortens the last piece to what is left, so no std::min is needed here.
        for (std::size_t at = 0; at < bytes.size(); at += kPiece)
            reader.read(std::string_view(bytes).substr(at, kPiece), count);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}

}  // namespace

BENCHMARK(BM_ScanLineEnds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
