// The helper of bench/preview.sh: from a finger's move on a painter's canvas to that point on a
// watcher's overlay, through the real agent, the server and the watcher's change stream, all
// in this process on one run loop, as the app runs them. Painters draw strokes of points
// 16 ms apart (a finger on a 60 Hz screen); one watcher is a whole canvas whose overlay is
// looked at after every turn of the loop, the others are bare streams of the same canvas.
// The reference of the same run is a plain command's round trip to the same server.
//   usage: kelvaro-bench-preview URL WATCHERS PAINTERS STROKES_EACH
// Prints one JSON line; exit status 3 when no preview arrived at all. "missed": points never
// seen on the overlay, those that waited for their batch when the finger was lifted (the
// finished stroke brings them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "platform/foundation/EventStream.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCanvas = "bench-preview@1";
constexpr int kPointsAStroke = 48;
constexpr auto kPointEvery = 16ms;

struct Discard final : foundation::EventStreamDelegate {
    void eventStream_didReceiveEvent(foundation::EventStream&,
                                     const foundation::StreamEvent&) override {}
};

struct RoundTrip final : foundation::URLConnectionDelegate {
    bool done = false;
    void connection_didReceiveData(foundation::URLConnection&, std::string_view) override {}
    void connectionDidFinishLoading(foundation::URLConnection&, long) override { done = true; }
    void connection_didFailWithError(foundation::URLConnection&,
                                     const foundation::URLError&) override {
        done = true;
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// User ids of this run alone: the server binds each to the secret it first came with.
std::string userOf(const char* who, int i) {
    char id[64];
    std::snprintf(id, sizeof id, "%s%d-%ld@1", who, i, long(::getpid()));
    return id;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::unique_ptr<KVCanvas> canvasOf(const std::string& user) {
    auto c = std::make_unique<KVCanvas>();
    c->user_id = user;
    c->canvas_id = kCanvas;
    c->pen_properties.width = 6;
    return c;
}

// The median round trip of a command that changes nothing, over the loop as the agent sends.
double roundTripMs(const std::string& url, int count) {
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        foundation::URLRequest request = foundation::URLRequest::requestWithURL(url);
        request.setHTTPMethod("POST");
        request.setHTTPBody(protocol::getStrokesCommand("bench-reference@1"));
        RoundTrip trip;
        const Clock::time_point start = Clock::now();
        foundation::URLConnection connection(request, trip);
        foundation::RunLoop::main().runUntil([&] { return trip.done; }, 5s);
        trips.push_back(ms(Clock::now() - start));
    }
    return percentile(trips, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kelvaro-bench-preview URL WATCHERS PAINTERS STROKES_EACH\n");
        return 2;
    }
    const std::string url = argv[1];
    const int watchers = std::max(1, std::atoi(argv[2]));
    const int painters = std::max(1, std::atoi(argv[3]));
    const int strokes = std::max(1, std::atoi(argv[4]));
    foundation::setSettings({url, {}});
    foundation::RunLoop& loop = foundation::RunLoop::main();

    std::unique_ptr<KVCanvas> watcher = canvasOf(userOf("watcher", 0));
    watcher->startWatching();
    Discard discard;
    std::vector<std::unique_ptr<foundation::EventStream>> crowd;
    for (int i = 1; i < watchers; ++i) {
        const std::string user = userOf("crowd", i);
        crowd.push_back(std::make_unique<foundation::EventStream>(
            [url, user] {
                foundation::URLRequest r =
                    foundation::URLRequest::requestWithURL(url + protocol::eventsPath(kCanvas));
                r.setIdentity({user, "bench-secret-" + user, std::string(protocol::kUserHeader)});
                return r;
            },
            discard));
    }
    if (!loop.runUntil([&] { return watcher->liveState().live; }, 30s)) {
        std::fprintf(stderr, "kelvaro-bench-preview: the watcher's stream did not open\n");
        return 1;
    }
    loop.runUntil([] { return false; }, 500ms);  // the crowd connects
    const double reference = roundTripMs(url, 50);

    struct Painter {
        std::unique_ptr<KVCanvas> canvas;
        std::string user;
        int stroke = 0, point = 0;
        Clock::time_point next;
        std::int64_t begun = 0;   // the stroke's begun time as the watcher keys it
        std::int64_t before = 0;  // the last stroke's: its entry may stay until it is merged
        std::vector<Clock::time_point> moved;
        std::size_t seen = 0;  // points of this stroke on the watcher's overlay
    };
    std::vector<Painter> ps(static_cast<std::size_t>(painters));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < painters; ++i) {
        Painter& p = ps[std::size_t(i)];
        p.user = userOf("painter", i);
        p.canvas = canvasOf(p.user);
        p.next = start + kPointEvery * i / painters;  // staggered
    }
    std::vector<double> latencies;
    std::size_t missed = 0;
    const Clock::time_point end = start + (kPointEvery * kPointsAStroke + 600ms) * strokes + 10s;
    int finished = 0;
    while (finished < painters && Clock::now() < end) {
        const Clock::time_point now = Clock::now();
        for (Painter& p : ps) {
            if (p.stroke >= strokes || now < p.next) continue;
            const int x = 20 + (p.point * 6) % 280;
            const int y = 20 + int(&p - ps.data()) * 40 % 440 + (p.point % 7) * 3;
            if (p.point == 0) {
                p.canvas->touchPressedAtX_y(x, y);
                p.moved.assign(1, now);
                p.seen = 0;
                p.begun = 0;
            } else if (p.point < kPointsAStroke) {
                p.canvas->touchDraggedAtX_y(x, y);
                p.moved.push_back(now);
            } else {
                p.canvas->touchReleasedAtX_y(0, 0);
                missed += p.moved.size() - std::min(p.moved.size(), p.seen);
                p.before = std::max(p.before, p.begun);
                p.point = -1;
                ++p.stroke;
                finished += p.stroke == strokes;
                p.next = now + 400ms;  // between strokes, the finished one lands
            }
            ++p.point;
            if (p.point > 0) p.next = std::max(p.next, now) + (p.point == 1 ? 0ms : kPointEvery);
        }
        loop.runOnce(1ms);
        const Clock::time_point seenAt = Clock::now();
        for (const KVPreviewOverlay::Shown& s : watcher->preview_overlay.shown()) {
            for (Painter& p : ps) {
                if (s.user != p.user || p.point <= 0) continue;
                if (p.begun == 0 && s.begun > p.before) p.begun = s.begun;
                if (s.begun != p.begun) continue;
                const std::size_t n = std::min(s.stroke.points_x.size(), p.moved.size());
                for (; p.seen < n; ++p.seen) latencies.push_back(ms(seenAt - p.moved[p.seen]));
            }
        }
    }
    if (latencies.empty()) {
        std::printf("{\"error\":\"no preview arrived (has the server a preview route?)\"}\n");
        return 3;
    }
    const double p99 = percentile(latencies, 0.99);
    std::printf(
        "{\"watchers\":%d,\"painters\":%d,\"points\":%zu,\"missed\":%zu,\"p50_ms\":%.2f,"
        "\"p99_ms\":%.2f,\"max_ms\":%.2f,\"roundtrip_ms\":%.3f,\"p99_over_roundtrip\":%.1f,"
        "\"batch_ms\":%lld}\n",
        watchers, painters, latencies.size(), missed, percentile(latencies, 0.5), p99,
        percentile(latencies, 1.0), reference, reference > 0 ? p99 / reference : 0.0,
        static_cast<long long>(StrokeSyncAgent::kPreviewBatch.count()));
    return 0;
}
