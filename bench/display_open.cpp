// Opening a canvas as the app does (the fetch from kelvaro-server, the reply read, the merge and
// the picture drawn) against nginx sending the same reply bytes as a file and our reader making
// the history of them, in one run. A helper of bench/display_open.sh.
//   kelvaro-bench-open SERVER_URL FILE_URL CANVAS STROKES ROUNDS
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The file fetched with libcurl and read into a history by the app's own reader.
std::size_t fetchAndRead(CURL* curl, const char* url) {
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) return 0;
    StrokesHistory history;
    protocol::forEachReplyLine(body, [&](std::string_view line) {
        if (protocol::readReplyLine(line) != protocol::ReplyLine::Stroke) return;
        KVStroke s(line);
        history[StrokeKey(s.server_time, s.client_time)] = std::move(s);
    });
    return history.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: kelvaro-bench-open SERVER_URL FILE_URL CANVAS STROKES ROUNDS\n");
        return 2;
    }
    const std::size_t strokes = std::size_t(std::atol(argv[4]));
    const int rounds = std::max(1, std::atoi(argv[5]));
    foundation::setSettings({argv[1], {}});
    std::vector<double> ours, reference;
    CURL* curl = curl_easy_init();
    for (int round = 0; round < rounds; ++round) {
        {
            KVCanvas canvas;
            canvas.user_id = "bench@1";
            const Clock::time_point start = Clock::now();
            canvas.setCanvasID(argv[3]);
            foundation::RunLoop::main().runUntil(
                [&] { return canvas.strokes_history.size() >= strokes; }, std::chrono::seconds(60));
            ours.push_back(seconds(start));
            if (canvas.strokes_history.size() != strokes) {
                std::fprintf(stderr, "kelvaro-bench-open: the canvas holds %zu strokes, not %zu\n",
                             canvas.strokes_history.size(), strokes);
                return 1;
            }
        }
        const Clock::time_point start = Clock::now();
        const std::size_t read = fetchAndRead(curl, argv[2]);
        reference.push_back(seconds(start));
        if (read != strokes) {
            std::fprintf(stderr, "kelvaro-bench-open: the file gave %zu strokes, not %zu\n", read,
                         strokes);
            return 1;
        }
    }
    curl_easy_cleanup(curl);
    const double a = median(ours), b = median(reference);
    std::printf(
        "open a canvas of %zu strokes (fetch, read, draw): %.3f s; nginx sending the same "
        "bytes + our reader: %.3f s; ratio %.2f (target <= 2)\n",
        strokes, a, b, a / b);
    return 0;
}
