// What the screen costs while a finger paints: the display view draws the drag's rectangle of
// the canvas picture through the Painter (a byte swap of that rectangle, then Qt's drawing),
// against the whole picture, and against Qt drawing a rectangle it holds in its own format
// already (the reference: the same drawing without our conversion).
#include <benchmark/benchmark.h>
#include <QImage>
#include <QPainter>
#include <vector>

#include "Classes/KVCanvasDisplay.h"
#include "platform/qt/QtPainter.h"

namespace {

constexpr int W = 320, H = 480;

struct Picture {
    std::vector<gfx::Pixel> pixels = std::vector<gfx::Pixel>(std::size_t(W) * H);
    KVCanvasDisplay display{gfx::Rect{0, 0, float(W), float(H)}};
    QImage screen{W, H, QImage::Format_ARGB32_Premultiplied};
    std::vector<std::uint32_t> scratch;

    Picture() {
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] =
                gfx::premultiplied(255, unsigned(i % 251), unsigned(i % 239), unsigned(i % 233));
        display.width = W;
        display.display_bitmap = pixels.data();
    }
};

void paint(benchmark::State& state, const gfx::Rect& r) {
    Picture p;
    for (auto _ : state) {
        QPainter painter(&p.screen);
        qtui::QtPainter canvas(painter, p.scratch);
        p.display.drawRect(r, canvas);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(r.width * r.height));
}

// A drag of a pen 9 wide over about 16 points: the rectangle one touch move asks for.
const gfx::Rect Drag{100, 200, 26, 22};

void BM_DisplayDragRectangle(benchmark::State& state) {
    paint(state, Drag);
}
void BM_DisplayWholePicture(benchmark::State& state) {
    paint(state, {0, 0, float(W), float(H)});
}
void BM_QtDrawsItsOwnRectangle(benchmark::State& state) {
    Picture p;
    const QImage held(int(Drag.width), int(Drag.height), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&p.screen);
        painter.drawImage(QRectF(Drag.x, Drag.y, Drag.width, Drag.height), held);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(Drag.width * Drag.height));
}

BENCHMARK(BM_DisplayDragRectangle);
BENCHMARK(BM_DisplayWholePicture);
BENCHMARK(BM_QtDrawsItsOwnRectangle);

}  // namespace

BENCHMARK_MAIN();
