// A canvas of 100,000 realistic strokes (5 to 40 points, widths 1 to 25, three layers), each
// figure beside its reference in the same run: the full redraw on one core against Cairo
// drawing the same strokes, and in bands on 1 core to all the affinity mask allows (at most 8)
// against our own one core; the server's picture in bands against one thread; a live
// stroke of another painter merged into that history against the same merge into an empty
// one; a late stroke and a delete (redrawn from checkpoints) against the full redraw; a launch
// from a saved profile with that history against one from an empty profile, whole and to its
// first frame (the history read after it), against the same; the memory the
// loaded history holds against its text; the full redraw at three pixels a point against one,
// on one core and on all; the refined view of the deepest zoom against the full redraw at one
// pixel a point, on the same cores. Ratios are printed last.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/KVRefinedView.h"
#include "Classes/render/Cores.h"
#include "Classes/render/RenderWorkers.h"
#include "Classes/render/StrokePicture.h"
#include "Classes/render/StrokeRenderer.h"
#include "bench/RatioReporter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Bitmap.h"
#include "tests/Classes/render/CairoStroke.h"

namespace {

constexpr int kStrokes = 100000;
constexpr std::int32_t kWidth = 320, kHeight = 480;
constexpr std::size_t kPixels = std::size_t(kWidth) * kHeight;

// Painters' strokes as they come: a finger moving up to 8 pixels a step, several painters,
// server times rising.
KVStroke realisticStroke(std::mt19937& rng, std::int64_t serverTime) {
    const auto pick = [&](int n) { return int(rng() % std::uint32_t(n)); };
    KVStroke s;
    s.user_name = "painter" + std::to_string(pick(12)) + "@20261223120000000";
    s.server_time = serverTime;
    s.client_time = serverTime - pick(500);
    s.layer = pick(3);
    s.pen_properties.width = 1 + pick(25);
    s.pen_properties.density = 64 + pick(192);
    s.pen_properties.color = std::int32_t(0xFF000000u | (rng() & 0xFFFFFFu));
    const int points = 5 + pick(36);
    std::int32_t x = pick(kWidth), y = pick(kHeight);
    for (int p = 0; p < points; ++p) {
        s.points_x.push_back(x);
        s.points_y.push_back(y);
        x += pick(17) - 8, y += pick(17) - 8;
    }
    return s;
}

const StrokesHistory& bigHistory() {
    static const StrokesHistory history = [] {
        std::mt19937 rng(2026);
        StrokesHistory h;
        for (int i = 0; i < kStrokes; ++i) {
            KVStroke s = realisticStroke(rng, 1'700'000'000'000 + std::int64_t(i) * 37);
            h[StrokeKey(s.server_time, s.client_time)] = std::move(s);
        }
        return h;
    }();
    return history;
}

struct Layers {
    explicit Layers(std::size_t pixels = kPixels)
        : bitmap{gfx::allocatePixels(pixels), gfx::allocatePixels(pixels),
                 gfx::allocatePixels(pixels)} {}
    std::array<gfx::PixelArray, 3> bitmap;
    StrokeRenderer::Layers get() { return {bitmap[0].get(), bitmap[1].get(), bitmap[2].get()}; }
};

void redrawOneCore(benchmark::State& state) {
    const StrokesHistory& history = bigHistory();
    const StrokeRenderer renderer(kWidth, kHeight);
    Layers layers;
    for (auto _ : state) {
        renderer.redraw(history, layers.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kStrokes);
}

void redrawCairo(benchmark::State& state) {
    const StrokesHistory& history = bigHistory();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    for (auto _ : state) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        for (const auto& [key, s] : history) reference::drawStrokeRecord(cr, s);
        cairo_surface_flush(surface);
        benchmark::ClobberMemory();
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    state.SetItemsProcessed(state.iterations() * kStrokes);
}

// The full redraw at `scale` pixels a point in bands on `cores` workers.
void redrawInBands(benchmark::State& state, float scale, std::size_t cores) {
    const StrokesHistory& history = bigHistory();
    const StrokeRenderer renderer(kWidth, kHeight, scale);
    RenderWorkers workers(cores);
    Layers layers(renderer.pixelCount());
    for (auto _ : state) {
        renderer.redraw(history, layers.get(), workers);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kStrokes);
}

void redrawBanded(benchmark::State& state) {
    redrawInBands(state, 1.0f, std::size_t(state.range(0)));
}

// The full redraw at a scale (the first argument) in bands on some cores (the second): at
// three pixels a point there are nine times the pixels of one.
void redrawAtScale(benchmark::State& state) {
    redrawInBands(state, float(state.range(0)), std::size_t(state.range(1)));
}

// The view zoomed to e³ (about 20 screen pixels a point) about the canvas's centre, drawn
// again at that resolution in bands on some cores (the argument), as a rested deep zoom is.
void refineDeepZoom(benchmark::State& state) {
    const StrokesHistory& history = bigHistory();
    const StrokeRenderer canvas(kWidth, kHeight);
    const float zoom = std::exp(3.0f);
    const gfx::Rect visible{kWidth / 2 - kWidth / 2 / zoom, kHeight / 2 - kHeight / 2 / zoom,
                            kWidth / zoom, kHeight / zoom};
    RenderWorkers workers(std::size_t(state.range(0)));
    KVRefinedView view;
    for (auto _ : state) {
        view.refine(canvas, zoom, visible, history, workers);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kStrokes);
}

// The server's full picture of the history (StrokePicture, as kelvaro-render and the
// picture route draw it): on the calling thread alone (0) or in bands on the process's workers.
void pictureOf(benchmark::State& state) {
    const StrokesHistory& history = bigHistory();
    StrokePicture picture({}, 1, state.range(0) != 0 ? &RenderWorkers::shared() : nullptr);
    for (auto _ : state) {
        picture.draw(history);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kStrokes);
}

// A canvas showing the history, as the app holds it.
std::unique_ptr<KVCanvas> canvasWith(const StrokesHistory& history) {
    auto canvas = std::make_unique<KVCanvas>();
    canvas->user_id = "me@20261223120000000";
    canvas->canvas_id = "c@1";
    canvas->strokes_history = history;
    canvas->redrawStrokes(canvas->layerBitmaps());
    return canvas;
}

// Another painter's live stroke, returned as the stream or a reply brings it, merged.
void mergeLiveStroke(benchmark::State& state) {
    const bool big = state.range(0) != 0;
    auto canvas = canvasWith(big ? bigHistory() : StrokesHistory());
    std::mt19937 rng(7);
    std::int64_t serverTime = 1'800'000'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        KVStroke s = realisticStroke(rng, ++serverTime);
        s.user_name = "other@20261223120000000";
        canvas->sync_agent.returned_strokes.push_back(std::move(s));
        state.ResumeTiming();
        canvas->get_response(nullptr);
        canvas->display->clearNeedsDisplay();
    }
}

// A change before the end of a layer's order: a late stroke among the last thousand, or a
// delete of one of them, redrawn from that layer's checkpoints.
void lateChange(benchmark::State& state) {
    const bool remove = state.range(0) != 0;
    auto canvas = canvasWith(bigHistory());
    std::mt19937 rng(9);
    auto tail = bigHistory().end();
    std::advance(tail, -1000);
    const std::int64_t from = tail->first.first, to = bigHistory().rbegin()->first.first;
    for (auto _ : state) {
        state.PauseTiming();
        const std::int64_t at = from + std::int64_t(rng() % std::uint64_t(to - from));
        if (remove) {
            // Deletes reach the canvas as undos do: the user's own stroke with the greatest key,
            // made the only one of the user's.
            const auto it = canvas->strokes_history.lower_bound(StrokeKey(at, INT64_MIN));
            it->second.user_name = canvas->userID();
            state.ResumeTiming();
            canvas->undoOneStroke(nullptr);
            state.PauseTiming();
            canvas->sync_agent.queued_commands.clear();
        } else {
            KVStroke s = realisticStroke(rng, at);
            s.user_name = "late@20261223120000000";
            canvas->sync_agent.returned_strokes.push_back(std::move(s));
        }
        state.ResumeTiming();
        if (!remove) canvas->get_response(nullptr);
        canvas->display->clearNeedsDisplay();
    }
}

std::filesystem::path profileDir(const char* name) {
    return std::filesystem::temp_directory_path() /
           ("kelvaro-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
}

// A profile saved by a canvas holding the history: once per run.
std::filesystem::path savedProfile(bool big) {
    static std::map<bool, std::filesystem::path> made;
    if (made.count(big)) return made[big];
    const std::filesystem::path dir = profileDir(big ? "big" : "empty");
    std::filesystem::remove_all(dir);
    auto canvas = canvasWith(big ? bigHistory() : StrokesHistory());
    foundation::UserDefaults store(dir / "defaults.sqlite3");
    canvas->saveDefaults(store);
    return made[big] = dir / "defaults.sqlite3";
}

// The launch's own work up to the first frame: the store opened, the state loaded, the
// picture shown.
void launch(benchmark::State& state) {
    const std::filesystem::path file = savedProfile(state.range(0) != 0);
    for (auto _ : state) {
        foundation::UserDefaults store(file);
        KVCanvas canvas;
        canvas.loadDefaults(store);
        canvas.showHistory();
        benchmark::DoNotOptimize(canvas.display_bitmap[0]);
    }
}

// The app's launch up to its first frame: the store opened, the state and the saved layers
// loaded, the picture shown; the history is left for after the frame.
struct LaunchedToFirstFrame {
    explicit LaunchedToFirstFrame(const std::filesystem::path& file) : store(file) {
        canvas.loadDefaultsHistoryLater(store);
        canvas.showHistory();
    }
    foundation::UserDefaults store;
    KVCanvas canvas;  // goes before the store it read
};

// That launch, or (the argument 2) the saved history read after it; the rest of it and the
// teardown are left out of the time.
void launchInTwoSteps(benchmark::State& state) {
    const bool read = state.range(0) == 2;
    const std::filesystem::path file = savedProfile(state.range(0) != 0);
    std::optional<LaunchedToFirstFrame> launched;
    for (auto _ : state) {
        if (read) state.PauseTiming();
        launched.emplace(file);
        benchmark::DoNotOptimize(launched->canvas.display_bitmap[0]);
        if (read) {
            state.ResumeTiming();
            launched->canvas.readSavedHistory();
        }
        state.PauseTiming();
        launched.reset();
        state.ResumeTiming();
    }
}

// The quit's saving when nothing changed since the launch, against the first save of it.
void quitUnchanged(benchmark::State& state) {
    const std::filesystem::path file = savedProfile(true);
    foundation::UserDefaults store(file);
    KVCanvas canvas;
    canvas.loadDefaults(store);
    canvas.showHistory();
    for (auto _ : state) canvas.saveDefaults(store);
}

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// What loading the saved history adds to a fresh process (this program started again, so that
// no memory freed by the benchmarks serves the load): against the text of the history.
constexpr const char* kMemoryChild = "--memory-of-history";

int measureMemory(const char* file, const char* textBytes) {
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    const long before = residentBytes();
    const Clock::time_point t0 = Clock::now();
    foundation::UserDefaults store(file);
    const Clock::time_point t1 = Clock::now();
    const long opened = residentBytes();
    const std::size_t heapOpened = ::mallinfo2().uordblks;
    KVCanvas canvas;
    const Clock::time_point t2 = Clock::now();
    canvas.loadDefaults(store);
    const Clock::time_point t3 = Clock::now();
    const std::string fingerprint = canvas.historyFingerprint();
    const Clock::time_point t4 = Clock::now();
    canvas.showHistory();
    const Clock::time_point t5 = Clock::now();
    const long loaded = residentBytes();
    std::printf(
        "  %-40s store %.1f ms, canvas %.1f ms, state and history %.1f ms (of which the "
        "fingerprint %.1f ms), picture shown %.1f ms\n",
        "a launch, step by step", ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t4, t5));
    const std::size_t heapLoaded = ::mallinfo2().uordblks;
    const double grown = double(loaded - before), text = std::atof(textBytes);
    const double strokes = double(canvas.strokes_history.size());
    std::printf("  %-40s %8.1f MB for %.1f MB of text: ratio %.2f (%.0f B a stroke beyond it)\n",
                "memory of the loaded history and store", grown / 1e6, text / 1e6, grown / text,
                (grown - text) / strokes);
    std::printf("  %-40s %8.1f MB the store's copy, %.1f MB the canvas (%zu B a stroke record)\n",
                "of which", double(opened - before) / 1e6, double(loaded - opened) / 1e6,
                sizeof(StrokesHistory::value_type));
    std::printf("  %-40s %8.1f MB in use on the heap (%.0f B a stroke)\n", "the canvas holds",
                double(heapLoaded - heapOpened) / 1e6, double(heapLoaded - heapOpened) / strokes);
    return 0;
}

void memoryOfHistory() {
    const std::filesystem::path file = savedProfile(true);
    std::size_t text = 0;
    for (const auto& [key, s] : bigHistory()) text += s.toString().size();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string bytes = std::to_string(text);
        ::execl("/proc/self/exe", "bench_raster_history", kMemoryChild, file.c_str(), bytes.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::waitpid(child, nullptr, 0);
}

// Every band the process's cores allow (the affinity mask's, at most the workers' limit): what
// the app's shared workers use.
const std::int64_t kCores = std::int64_t(std::min(coresAllowed(), RenderWorkers::kMaxBands));

BENCHMARK(redrawOneCore)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(redrawCairo)->Unit(benchmark::kMillisecond)->Iterations(1);
// 1, 2 and 4 bands below that, and that.
std::vector<std::int64_t> bandCounts() {
    std::vector<std::int64_t> counts;
    for (const std::int64_t n : {1, 2, 4})
        if (n < kCores) counts.push_back(n);
    counts.push_back(kCores);
    return counts;
}

BENCHMARK(redrawBanded)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const std::int64_t n : bandCounts()) b->Arg(n);
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(redrawAtScale)
    ->Args({1, 1})
    ->Args({3, 1})
    ->Args({3, kCores})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(refineDeepZoom)->Arg(1)->Arg(kCores)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(pictureOf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(mergeLiveStroke)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(lateChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(launch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(launchInTwoSteps)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(quitUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void printRatios(const std::map<std::string, double>& ns) {
    const auto find = [&](const std::string& prefix) {
        for (const auto& [name, t] : ns)
            if (name.rfind(prefix, 0) == 0) return t;
        return 0.0;
    };
    const auto ratio = [&](const std::string& what, const std::string& ours,
                           const std::string& ref) {
        const double a = find(ours), b = find(ref);
        if (a <= 0.0 || b <= 0.0) return;
        std::printf("  %-40s %10.3f ms  against %10.3f ms  ratio %.3f\n", what.c_str(), a / 1e6,
                    b / 1e6, a / b);
    };
    std::printf("\nRatios against the references of this run (%d strokes):\n", kStrokes);
    ratio("full redraw, one core / Cairo", "redrawOneCore", "redrawCairo");
    const std::string all = std::to_string(kCores);
    for (const std::int64_t n : bandCounts()) {
        const double one = find("redrawBanded/1/"),
                     t = find("redrawBanded/" + std::to_string(n) + "/");
        if (one > 0.0 && t > 0.0)
            std::printf("  %-40s %10.3f ms  speed-up %.2f on %lld cores\n",
                        ("full redraw in bands, " + std::to_string(n) + " cores").c_str(), t / 1e6,
                        one / t, static_cast<long long>(n));
    }
    ratio("redraw at scale 3 / scale 1, one core", "redrawAtScale/3/1/", "redrawAtScale/1/1/");
    if (find("redrawAtScale/3/" + all + "/") > 0.0 && find("redrawAtScale/3/1/") > 0.0)
        std::printf("  %-40s %10.3f ms  speed-up %.2f on %s bands (of the affinity mask)\n",
                    "full redraw at scale 3, all cores", find("redrawAtScale/3/" + all + "/") / 1e6,
                    find("redrawAtScale/3/1/") / find("redrawAtScale/3/" + all + "/"), all.c_str());
    ratio("refine a 20x zoom / full redraw, 1 core", "refineDeepZoom/1/", "redrawBanded/1/");
    ratio("refine a 20x zoom / full redraw, all cores", "refineDeepZoom/" + all + "/",
          "redrawBanded/" + all + "/");
    ratio("server picture: bands / one thread", "pictureOf/1/", "pictureOf/0/");
    ratio("merge a live stroke: 100,000 / empty", "mergeLiveStroke/1/", "mergeLiveStroke/0/");
    std::printf("  %-40s %10.3f ms\n", "merge a live stroke into 100,000",
                find("mergeLiveStroke/1/") / 1e6);
    ratio("late stroke / full redraw on all cores", "lateChange/0/", "redrawBanded/" + all + "/");
    ratio("delete (undo) / full redraw on all cores", "lateChange/1/", "redrawBanded/" + all + "/");
    ratio("launch: 100,000 / empty profile", "launch/1/", "launch/0/");
    ratio("to the first frame: 100,000 / empty", "launchInTwoSteps/1/", "launchInTwoSteps/0/");
    ratio("history read after it / launch", "launchInTwoSteps/2/", "launch/1/");
    ratio("quit, nothing changed / launch", "quitUnchanged", "launch/1/");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == kMemoryChild) return measureMemory(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter.ns);
    memoryOfHistory();
    std::filesystem::remove_all(profileDir("big"));
    std::filesystem::remove_all(profileDir("empty"));
    benchmark::Shutdown();
    return 0;
}
