// The refined view of a zoomed canvas: the visible part of the picture drawn again from the
// history at the screen's resolution, shown in place of the scaled-up layers once the view has
// rested. Owns that part's three layers and its composed picture, and the rest timer; the
// canvas owns it, tells it when the view moves or the picture changes, and asks it for the
// pixel under the eyedropper. User-interface thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include "Classes/KVStroke.h"
#include "Classes/render/StrokeRenderer.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

class RenderWorkers;

class KVRefinedView {
  public:
    // How long zoom and pan stay unchanged before the view is refined.
    static constexpr std::chrono::milliseconds kRest{150};

    KVRefinedView() = default;
    ~KVRefinedView();
    KVRefinedView(const KVRefinedView&) = delete;
    KVRefinedView& operator=(const KVRefinedView&) = delete;

    // What is shown is stale from now on: nothing is shown until the next refine, and a rest
    // timer already running is stopped.
    void drop();
    // `refine` runs from the run loop once kRest has passed without another call of restThen
    // or drop.
    void restThen(std::function<void()> refine);
    bool resting() const { return timer_ != 0; }

    // Draws the canvas rectangle `visible` (points) of the history as `canvas` draws it, but at
    // `scale` pixels a point, in bands on the workers, passing over the strokes that do not
    // reach the rectangle; what is shown from then on. Returns whether anything is shown (a
    // rectangle beside the canvas shows nothing).
    bool refine(const StrokeRenderer& canvas, float scale, const gfx::Rect& visible,
                const StrokesHistory& history, RenderWorkers& workers);

    bool shown() const { return shown_; }
    // The refined picture, read in place (valid until the next refine), and its pixels'
    // place in the plane of its scale.
    gfx::Image image() const;
    gfx::PixelRect window() const { return renderer_.window(); }
    float scale() const { return renderer_.scale(); }
    // The refined pixel that covers the canvas point (points), or null when nothing refined
    // covers it.
    const gfx::Pixel* pixelAt(float x, float y) const;

  private:
    StrokeRenderer renderer_{0, 0};
    std::array<gfx::PixelArray, 3> layers_;
    gfx::PixelArray picture_;
    std::size_t capacity_ = 0;  // pixels each bitmap has room for
    bool shown_ = false;
    std::uint64_t timer_ = 0;  // the rest timer of the run loop, 0 none
};
