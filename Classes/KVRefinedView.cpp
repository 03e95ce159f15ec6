/*
 * Redraws the visible part of a zoomed canvas from its strokes and keeps the pixels for display
 * and lookup. restThen arms a timer that drop cancels, and refine fills the buffers and then sets
 * shown_. Buffers and renderer outlive a drop, so image and pixelAt test shown_ before reading
 * them.
 */
#include "Classes/KVRefinedView.h"

#include <cmath>
#include <utility>

#include "Classes/render/RenderWorkers.h"
#include "platform/foundation/RunLoop.h"

KVRefinedView::~KVRefinedView() {
    drop();
}

void KVRefinedView::drop() {
    shown_ = false;
    if (timer_ != 0) foundation::RunLoop::main().cancelTimer(std::exchange(timer_, 0));
}

void KVRefinedView::restThen(std::function<void()> refine) {
    drop();
    timer_ = foundation::RunLoop::main().scheduleTimer(kRest, [this, refine = std::move(refine)] {
        // Zeroed before the callback runs, so that a refine called from it, which begins with
        // drop, does not cancel the timer now firing.
        timer_ = 0;
        refine();
    });
}

bool KVRefinedView::refine(const StrokeRenderer& canvas, float scale, const gfx::Rect& visible,
                           const StrokesHistory& history, RenderWorkers& workers) {
    drop();
    const gfx::Rect whole = canvas.bounds();
    renderer_ = StrokeRenderer(std::int32_t(whole.width), std::int32_t(whole.height), scale)
                    .within(visible);
    const std::size_t n = renderer_.pixelCount();
    if (n == 0) return false;
    // The same zoom shows about the same number of pixels wherever it is panned: room once
    // had is kept.
    if (n > capacity_) {
        // The old buffers go first, so that old and new are not held together.
        for (gfx::PixelArray& layer : layers_) layer.reset();
        picture_.reset();
        for (gfx::PixelArray& layer : layers_) layer = gfx::allocatePixels(n);
        picture_ = gfx::allocatePixels(n);
        capacity_ = n;
    }
    const StrokeRenderer::Layers layers{layers_[0].get(), layers_[1].get(), layers_[2].get()};
    renderer_.redraw(history, layers, workers);
    renderer_.composeLayers({layers[0], layers[1], layers[2]}, picture_.get(), renderer_.bounds());
    shown_ = true;
    return true;
}

gfx::Image KVRefinedView::image() const {
    if (!shown_) return {};
    return gfx::Image::over(picture_.get(), renderer_.width(), renderer_.height(),
                            renderer_.width(), {0, 0, renderer_.width(), renderer_.height()});
}

const gfx::Pixel* KVRefinedView::pixelAt(float x, float y) const {
    if (!shown_) return nullptr;
    const gfx::PixelRect w = renderer_.window();
    // At scale 2.5 with the window at x 200, x 101.3 gives floor(253.25) - 200, column 53.
    const double px = std::floor(double(x) * double(renderer_.scale())) - double(w.x);
    const double py = std::floor(double(y) * double(renderer_.scale())) - double(w.y);
    // Written as a negation so that NaN is refused too, before the conversions to size_t, which
    // need values in range.
    if (!(px >= 0.0 && py >= 0.0 && px < double(w.width) && py < double(w.height))) return nullptr;
    return picture_.get() + std::size_t(py) * std::size_t(w.width) + std::size_t(px);
}
