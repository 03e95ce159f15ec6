/*
 * Renders a sample stroke through the canvas's StrokeRenderer and paints the result as the view's
 * content. The show method does the drawing and asks for a repaint; drawRect puts the finished
 * pixels on screen, so a changed pen is seen after another call to show.
 */
#include "app/PenPreview.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "Classes/KVStroke.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Painter.h"

namespace app {

void PenPreview::show(const PenProperties& pen, std::int32_t layer) {
    const int w = gfx::truncToInt(frame().width), h = gfx::truncToInt(frame().height);
    if (w <= 0 || h <= 0) return;
    const std::size_t n = std::size_t(w) * std::size_t(h);
    // The buffers are kept between calls and allocated again when the size in whole points
    // changes.
    if (w != width_ || h != height_) {
        width_ = w;
        height_ = h;
        for (auto& l : layers_) l = gfx::allocatePixels(n);
        display_ = gfx::allocatePixels(n);
    }
    const StrokeRenderer renderer(w, h);
    StrokeRenderer::Layers layers;
    StrokeRenderer::ConstLayers shown;
    for (std::size_t l = 0; l < layers.size(); ++l) shown[l] = layers[l] = layers_[l].get();
    renderer.fillBackgrounds(layers);
    for (int x = 0; x < w; ++x) {
        // The shade falls from 255 at x = 0 to 0 at x = w - 1; in a view 101 points wide, x = 50
        // gives 128. The max avoids a division by zero in a view one point wide.
        const auto v = unsigned(std::lround(255.0 * (1.0 - double(x) / std::max(1, w - 1))));
        for (int y = 0; y < h; ++y)
            layers_[0][std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                gfx::makePixel(255, v, v, v);
    }
    // A wave across the whole width, as a finger would draw it.
    KVStroke sample;
    sample.pen_properties = pen;
    sample.layer = layer;
    // Half the pen's width is added so that a thick line stays off the edges. At width 25 the
    // margin is 24.5, and a view less than 49 points high gets a flat line.
    const double margin = 12.0 + pen.width / 2.0, amplitude = std::max(0.0, h / 2.0 - margin);
    for (int i = 0; i <= 24; ++i) {
        const double t = i / 24.0;
        sample.points_x.push_back(std::int32_t(std::lround(margin + t * (w - 2 * margin))));
        sample.points_y.push_back(
            std::int32_t(std::lround(h / 2.0 - amplitude * std::sin(t * 2.0 * M_PI))));
    }
    renderer.drawOnLayer(sample, layers);
    renderer.composeLayers(shown, display_.get(), renderer.bounds());
    setNeedsDisplay();
}

void PenPreview::drawRect(const gfx::Rect&, ui::Painter& painter) {
    if (!display_) return;
    const gfx::Image image =
        gfx::Image::over(display_.get(), width_, height_, width_, {0, 0, width_, height_});
    painter.drawImage(image, gfx::Rect{0.0f, 0.0f, float(width_), float(height_)});
}

}  // namespace app
