// The canvas's painting against Cairo in one run, on a fixed seeded set: full redraws of
// 1,000 strokes, one finger drag (segment, layer, display inside the dirty rectangle) and the
// three-layer composition, beside its floor of four bitmap copies (three read, one written).
// A drag must allocate nothing: the benchmark counts every operator new during our drags.
// The renderer's drag step at three pixels a point is set beside the same step at one.
// Ratios are printed last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/render/StrokeRenderer.h"
#include "bench/RatioReporter.h"
#include "platform/ui/SegmentedControl.h"
#include "tests/platform/graphics/CairoReference.h"

namespace {

// Shared by the replaced operator new below and the two drag benchmarks, which read it before and
// after their timed loops. Only the difference between two reads matters, so it is not reset. It
// is initialised at compile time, so allocations made while other globals are being constructed
// already find it valid.
std::atomic<long> allocations{0};

}  // namespace

// Replaces the global operator new for the whole program, so allocations inside the C++ libraries
// count as well as the canvas's own. Direct calls to malloc, as C code makes, do not pass through
// here.
void* operator new(std::size_t n) {
    // Relaxed order is enough: only the total is wanted, and no other data is published through
    // this counter.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Must stay paired with the malloc above; replacing one without the other would mix two
// allocators.
void operator delete(void* p) noexcept {
    std::free(p);
}
// The compiler may call this sized form instead of the plain one, so both must release memory the
// same way. free does not need the size.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using reference::kHeight;
using reference::kWidth;

constexpr int kStrokes = 1000;
constexpr int kPoints = 20;

// The benchmark's strokes as records, the pen colour word holding the RGB bytes.
std::vector<KVStroke> records(reference::Shape shape) {
    std::vector<KVStroke> out;
    // The seed, count and points match those in redrawCairo, so both sides draw the same strokes.
    // Change them in both places or the ratio loses its meaning.
    for (const auto& s : reference::randomStrokes(2026, kStrokes, kPoints, shape)) {
        KVStroke k;
        // Maps 0..1 to 0..255, rounding to the nearest: 0.5 gives 127.5 + 0.5 = 128, and 1.0 gives
        // 255.5, cut to 255. Values outside 0..1 would spill into the neighbouring colour bytes
        // below.
        const auto byte = [](float v) { return std::uint32_t(v * 255.0f + 0.5f); };
        // Red 1, green 0.5 and blue 0 pack to 0xFFFF8000. The top byte is fixed at 0xFF; the
        // stroke's alpha travels separately, as the density.
        k.pen_properties.color =
            std::int32_t(0xFF000000u | byte(s.red) << 16 | byte(s.green) << 8 | byte(s.blue));
        k.pen_properties.width = int(s.width);
        k.pen_properties.density = int(byte(s.alpha));
        for (std::size_t i = 0; i < s.xs.size(); ++i) {
            k.points_x.push_back(int(s.xs[i]));
            k.points_y.push_back(int(s.ys[i]));
        }
        out.push_back(std::move(k));
    }
    return out;
}

// The canvas is built and the strokes converted before the loop, so only drawing is timed. The
// layer is not cleared between iterations; strokes pile up on the earlier ones, as they do in the
// Cairo counterpart.
void redrawOurs(benchmark::State& state, reference::Shape shape) {
    KVCanvas canvas;
    const std::vector<KVStroke> strokes = records(shape);
    gfx::Pixel* layer = canvas.layer_bitmap[0].get();
    for (auto _ : state) {
        for (const KVStroke& s : strokes) canvas.drawStroke_with(layer, s);
        // This and the clobber below make the compiler treat the pixels as read, so it cannot drop
        // the drawing as unused.
        benchmark::DoNotOptimize(layer[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kStrokes);
}

void redrawCairo(benchmark::State& state, reference::Shape shape) {
    const auto strokes = reference::randomStrokes(2026, kStrokes, kPoints, shape);
    reference::Surface surface;
    surface.fill(gfx::kOpaqueWhite);
    cairo_t* cr = cairo_create(surface.get());
    for (auto _ : state) {
        for (const auto& s : strokes) reference::drawCairo(cr, s);
        // Flushing inside the loop makes Cairo finish any pending drawing within the timed part.
        cairo_surface_flush(surface.get());
        benchmark::ClobberMemory();
    }
    cairo_destroy(cr);
    state.SetItemsProcessed(state.iterations() * kStrokes);
}

// A finger going back and forth across the middle of the canvas, 5 pixels a step.
struct Finger {
    int x = 100, y = 200, dx = 5, dy = 2;
    void step() {
        // The direction turns before the move, so x stays within 40..280 and y within 100..380. At
        // x = 280 the next step would reach 285, so dx becomes -5 and x goes to 275.
        if (x + dx < 40 || x + dx > 280) dx = -dx;
        if (y + dy < 100 || y + dy > 380) dy = -dy;
        x += dx, y += dy;
    }
};

void dragOurs(benchmark::State& state) {
    KVCanvas canvas;
    ui::SegmentedControl mode({"pen", "spuit", "zoom"});
    // Selects the first segment, "pen", before the press, so the touches below draw.
    mode.setSelectedSegmentIndex(0);
    canvas.draw_mode_button = &mode;
    canvas.pen_properties.width = int(state.range(0));
    Finger f;
    // Starts the stroke that the later drags extend. No release is sent, so the whole run stays
    // inside one stroke.
    canvas.touchPressedAtX_y(f.x, f.y);
    for (int i = 0; i < 100; ++i) f.step(), canvas.touchDraggedAtX_y(f.x, f.y);  // warm-up
    // Read after the warm-up, so that buffers growing during the first drags are not charged to
    // the timed ones.
    const long before = allocations.load();
    for (auto _ : state) {
        f.step();
        canvas.touchDraggedAtX_y(f.x, f.y);
        // No screen is refreshing here, so the pending display mark is cleared by hand after each
        // drag.
        canvas.display->clearNeedsDisplay();
        // One long stroke, its points kept within the room a stroke has.
        if (canvas.x_array.size() > 4096) {
            // Keeps the first point and drops the rest. Both arrays are cut alike so that their
            // coordinates stay paired.
            canvas.x_array.erase(canvas.x_array.begin() + 1, canvas.x_array.end());
            canvas.y_array.erase(canvas.y_array.begin() + 1, canvas.y_array.end());
        }
    }
    // An average over the timed drags: a single allocation in 1,000 drags still shows as 0.001
    // rather than vanishing.
    state.counters["allocs_per_drag"] =
        double(allocations.load() - before) / double(state.iterations());
}

void dragCairo(benchmark::State& state) {
    const int width = int(state.range(0));
    // The live stroke has its own surface, and prev holds the layer as it was before the stroke.
    // Each step rebuilds the layer from these two, so the half-transparent stroke is not blended
    // onto itself again and again.
    reference::Surface stroke, prev, display, layers[3];
    stroke.fill(gfx::kTransparent);
    prev.fill(gfx::kOpaqueWhite);
    display.fill(gfx::kOpaqueWhite);
    layers[0].fill(gfx::kOpaqueWhite);
    layers[1].fill(gfx::kOpaqueWhite);
    layers[2].fill(gfx::kOpaqueBlack);
    cairo_t* sc = cairo_create(stroke.get());
    cairo_t* lc = cairo_create(layers[0].get());
    cairo_t* dc = cairo_create(display.get());
    // Opaque on its own surface, so overlapping segments and round caps do not darken; the
    // transparency is applied once, when the stroke is laid over the layer.
    cairo_set_source_rgba(sc, 0, 0, 0, 1);
    cairo_set_line_width(sc, width);
    cairo_set_line_cap(sc, CAIRO_LINE_CAP_ROUND);
    Finger f;
    for (auto _ : state) {
        const int x0 = f.x, y0 = f.y;
        f.step();
        cairo_move_to(sc, x0, y0);
        cairo_line_to(sc, f.x, f.y);
        cairo_stroke(sc);
        // Half the width plus one covers the round caps despite the integer division: width 25
        // gives 13 for a radius of 12.5, and width 3 gives 2 for 1.5.
        const int m = width / 2 + 1;
        const int left = std::min(x0, f.x) - m, top = std::min(y0, f.y) - m;
        // The final 1 counts both edge columns. With width 25 and x going from 100 to 105, left is
        // 87 and the right edge 118, so w is 32.
        const int w = std::max(x0, f.x) + m - left + 1, h = std::max(y0, f.y) + m - top + 1;
        // Cairo clips only ever shrink by intersection, so without this save and the restore
        // below, the next step's rectangle would be cut by this one's.
        cairo_save(lc);
        cairo_rectangle(lc, left, top, w, h);
        cairo_clip(lc);
        // SOURCE replaces the pixels inside the clip, wiping the previous blend before the stroke
        // goes over it.
        cairo_set_operator(lc, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(lc, prev.get(), 0, 0);
        cairo_paint(lc);
        cairo_set_operator(lc, CAIRO_OPERATOR_OVER);
        cairo_set_source_surface(lc, stroke.get(), 0, 0);
        cairo_paint_with_alpha(lc, 128 / 255.0);
        cairo_restore(lc);
        cairo_save(dc);
        cairo_rectangle(dc, left, top, w, h);
        cairo_clip(dc);
        // The order matters: SOURCE overwrites the old display with the first layer, then the
        // others blend onto it. White leaves a multiply unchanged and black leaves a screen
        // unchanged, which is why the layers were filled that way.
        const cairo_operator_t ops[3] = {CAIRO_OPERATOR_SOURCE, CAIRO_OPERATOR_MULTIPLY,
                                         CAIRO_OPERATOR_SCREEN};
        for (int i = 0; i < 3; ++i) {
            cairo_set_operator(dc, ops[i]);
            cairo_set_source_surface(dc, layers[i].get(), 0, 0);
            cairo_paint(dc);
        }
        cairo_restore(dc);
        cairo_surface_flush(display.get());
    }
    cairo_destroy(sc);
    cairo_destroy(lc);
    cairo_destroy(dc);
}

// The canvas's drag step as the renderer draws it at a scale: the piece's rectangle of the layer
// restored from before the stroke, the stroke so far drawn inside it, the display composed
// there. The pixels of each step grow with the square of the scale.
void dragAtScale(benchmark::State& state) {
    const StrokeRenderer renderer(kWidth, kHeight, float(state.range(1)));
    const std::size_t n = renderer.pixelCount();
    std::array<gfx::PixelArray, 3> layers{gfx::allocatePixels(n), gfx::allocatePixels(n),
                                          gfx::allocatePixels(n)};
    const gfx::PixelArray prev = gfx::allocatePixels(n), display = gfx::allocatePixels(n);
    renderer.fillBackgrounds({layers[0].get(), layers[1].get(), layers[2].get()});
    // Must follow the background fill, since prev has to equal the layer as it was before the
    // stroke.
    gfx::copyPixels(prev.get(), layers[0].get(), n);
    PenProperties pen;
    pen.width = int(state.range(0));
    Finger f;
    std::vector<std::int32_t> xs{f.x}, ys{f.y};
    // Twice the 4,096 points at which the step trims them, so push_back does not reallocate during
    // the run.
    xs.reserve(8192), ys.reserve(8192);
    const auto step = [&] {
        const int x0 = f.x, y0 = f.y;
        f.step();
        xs.push_back(f.x), ys.push_back(f.y);
        const int m = pen.width / 2 + 1;
        // In points, not pixels, with the same margin as dragCairo: a 5-point move at width 25
        // gives 5 + 26 + 1 = 32 across.
        const gfx::Rect r{float(std::min(x0, f.x) - m), float(std::min(y0, f.y) - m),
                          float(std::abs(f.x - x0) + 2 * m + 1),
                          float(std::abs(f.y - y0) + 2 * m + 1)};
        const gfx::PixelRect cut = renderer.pixelsOf(r);
        // Copies row by row because the cut is usually narrower than the bitmap; row is the index
        // of the cut's first pixel on line y.
        for (std::int64_t y = cut.y; y < cut.y + cut.height; ++y) {
            const std::size_t row =
                std::size_t(y) * std::size_t(renderer.width()) + std::size_t(cut.x);
            gfx::copyPixels(layers[0].get() + row, prev.get() + row, std::size_t(cut.width));
        }
        // Gets all the points so far, not just the new segment, because the restore above also
        // wiped older parts of the stroke inside r.
        renderer.drawStrokeWithin(layers[0].get(), pen, xs.data(), ys.data(), xs.size(), r);
        renderer.composeLayers({layers[0].get(), layers[1].get(), layers[2].get()}, display.get(),
                               r);
        // One long stroke, its points kept within the room a stroke has.
        if (xs.size() > 4096) {
            // Erasing keeps a vector's capacity, so the room reserved above lasts and later steps
            // still do not allocate.
            xs.erase(xs.begin() + 1, xs.end());
            ys.erase(ys.begin() + 1, ys.end());
        }
    };
    for (int i = 0; i < 100; ++i) step();  // warm-up
    const long before = allocations.load();
    for (auto _ : state) step();
    state.counters["allocs_per_drag"] =
        double(allocations.load() - before) / double(state.iterations());
}

// Gives both composition benchmarks the same painted layers. Strokes are dealt out in turn: 0, 3,
// 6 and so on go to the first layer, which gets 334 of the 1,000, and the others get 333 each.
void paintLayers(KVCanvas& canvas) {
    const std::vector<KVStroke> strokes = records(reference::Shape::Finger);
    for (std::size_t i = 0; i < strokes.size(); ++i)
        canvas.drawStroke_with(canvas.layer_bitmap[i % 3].get(), strokes[i]);
}

void composeOurs(benchmark::State& state) {
    KVCanvas canvas;
    paintLayers(canvas);
    const gfx::Rect all{0.0f, 0.0f, float(kWidth), float(kHeight)};
    for (auto _ : state) {
        canvas.composeAllLayers_to_inRect(canvas.layers(), canvas.display_bitmap.get(), all);
        benchmark::ClobberMemory();
    }
}

void composeCairo(benchmark::State& state) {
    KVCanvas canvas;
    paintLayers(canvas);
    reference::Surface display, layers[3];
    for (int i = 0; i < 3; ++i) {
        // Cairo requires a flush before its pixels are written directly and a mark_dirty
        // afterwards; otherwise it may work from stale contents.
        cairo_surface_flush(layers[i].get());
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                layers[i].row(y)[x] =
                    reference::toCairo(canvas.layer_bitmap[i][std::size_t(y) * kWidth + x]);
        cairo_surface_mark_dirty(layers[i].get());
    }
    cairo_t* dc = cairo_create(display.get());
    const cairo_operator_t ops[3] = {CAIRO_OPERATOR_SOURCE, CAIRO_OPERATOR_MULTIPLY,
                                     CAIRO_OPERATOR_SCREEN};
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            cairo_set_operator(dc, ops[i]);
            cairo_set_source_surface(dc, layers[i].get(), 0, 0);
            cairo_paint(dc);
        }
        cairo_surface_flush(display.get());
    }
    cairo_destroy(dc);
}

void copyFloor(benchmark::State& state) {
    std::vector<gfx::Pixel> a(std::size_t(kWidth) * kHeight, gfx::kOpaqueWhite), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * sizeof(gfx::Pixel));
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}

// The least any composition of three layers does: three bitmaps read and one written, here as
// four bitmap copies (each layer copied into the display, and the display written once more).
void composeFloor(benchmark::State& state) {
    const std::size_t n = std::size_t(kWidth) * kHeight;
    std::vector<gfx::Pixel> layers[3] = {std::vector<gfx::Pixel>(n, gfx::kOpaqueWhite),
                                         std::vector<gfx::Pixel>(n, gfx::kOpaqueWhite),
                                         std::vector<gfx::Pixel>(n, gfx::kOpaqueBlack)};
    std::vector<gfx::Pixel> display(n), scratch(n);
    for (auto _ : state) {
        for (const auto& layer : layers) {
            std::memcpy(display.data(), layer.data(), n * sizeof(gfx::Pixel));
            // Needed after each copy: the next one overwrites the same display, so the compiler
            // could otherwise drop the earlier copies.
            benchmark::DoNotOptimize(display.data());
        }
        std::memcpy(scratch.data(), display.data(), n * sizeof(gfx::Pixel));
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
}

// printRatios looks results up by name, such as "redrawOurs/finger", so renaming a benchmark, a
// capture or an argument here means changing the strings there too.
BENCHMARK_CAPTURE(redrawOurs, finger, reference::Shape::Finger)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redrawCairo, finger, reference::Shape::Finger)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redrawOurs, canvas_wide, reference::Shape::CanvasWide)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redrawCairo, canvas_wide, reference::Shape::CanvasWide)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(dragOurs)->Arg(3)->Arg(25)->Unit(benchmark::kMicrosecond);
BENCHMARK(dragCairo)->Arg(3)->Arg(25)->Unit(benchmark::kMicrosecond);
// The arguments are width, then scale, which gives the names "dragAtScale/25/1" and
// "dragAtScale/25/3".
BENCHMARK(dragAtScale)->Args({25, 1})->Args({25, 3})->Unit(benchmark::kMicrosecond);
BENCHMARK(composeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(composeCairo)->Unit(benchmark::kMicrosecond);
BENCHMARK(copyFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(composeFloor)->Unit(benchmark::kMicrosecond);

void printRatios(const std::map<std::string, double>& ns) {
    const auto ratio = [&](const char* what, const std::string& ours, const std::string& ref) {
        // A benchmark left out by a command-line filter has no entry; its line is skipped, and
        // at() below cannot throw.
        if (!ns.count(ours) || !ns.count(ref)) return;
        // Times come in nanoseconds and are printed in microseconds. A ratio below 1 means ours
        // was faster.
        std::printf("  %-34s ours %10.1f us  cairo %10.1f us  ratio %.3f\n", what,
                    ns.at(ours) / 1e3, ns.at(ref) / 1e3, ns.at(ours) / ns.at(ref));
    };
    std::printf("\nRatios against the references of this run:\n");
    ratio("redraw 1000 finger strokes", "redrawOurs/finger", "redrawCairo/finger");
    ratio("redraw 1000 canvas-wide strokes", "redrawOurs/canvas_wide", "redrawCairo/canvas_wide");
    ratio("drag, width 3", "dragOurs/3", "dragCairo/3");
    ratio("drag, width 25", "dragOurs/25", "dragCairo/25");
    // The target of 9 is 3 × 3: three pixels a point in both directions give nine times the
    // pixels.
    if (ns.count("dragAtScale/25/1") && ns.count("dragAtScale/25/3"))
        std::printf("  %-34s %10.1f us  against %10.1f us at scale 1  ratio %.3f (target 9)\n",
                    "drag, width 25, at scale 3", ns.at("dragAtScale/25/3") / 1e3,
                    ns.at("dragAtScale/25/1") / 1e3,
                    ns.at("dragAtScale/25/3") / ns.at("dragAtScale/25/1"));
    ratio("compose three layers", "composeOurs", "composeCairo");
    if (ns.count("composeOurs") && ns.count("composeFloor") && ns.count("copyFloor"))
        std::printf("  %-34s %.2f × its floor of four bitmap copies (%.1f us; one copy %.1f us)\n",
                    "compose three layers", ns.at("composeOurs") / ns.at("composeFloor"),
                    ns.at("composeFloor") / 1e3, ns.at("copyFloor") / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags, such as the filter, out of argv before anything runs.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must come after the run, since the reporter's map is filled from the finished benchmarks.
    printRatios(reporter.ns);
    benchmark::Shutdown();
    return 0;
}
