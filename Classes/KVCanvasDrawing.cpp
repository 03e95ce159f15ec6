// Painting primitives of the canvas: segments and recorded strokes into bitmaps, and the
// compositions of the stroke bitmap over a layer and of the three layers into the display, all
// drawn by the canvas's renderer.
#include <algorithm>
#include <cstddef>

#include "Classes/KVCanvas.h"
#include "platform/graphics/Image.h"

std::array<const gfx::Pixel*, 3> KVCanvas::layers() const {
    return {layer_bitmap[0].get(), layer_bitmap[1].get(), layer_bitmap[2].get()};
}

void KVCanvas::drawLineFromX_y_toX_y(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                     std::int32_t y1) {
    renderer_.drawSegment(stroke_bitmap.get(), pen_properties, x0, y0, x1, y1);
}

void KVCanvas::paintStrokeSoFarIn(const gfx::Rect& r) {
    const gfx::PixelRect cut = renderer_.pixelsOf(r);
    if (cut.empty()) return;
    gfx::Pixel* layer = currentLayer();
    for (std::int64_t y = cut.y; y < cut.y + cut.height; ++y) {
        const std::size_t row =
            std::size_t(y) * std::size_t(renderer_.width()) + std::size_t(cut.x);
        gfx::copyPixels(layer + row, prev_bitmap.get() + row, std::size_t(cut.width));
    }
    const std::size_t n = std::min(x_array.size(), y_array.size());
    renderer_.drawStrokeWithin(layer, pen_properties, x_array.data(), y_array.data(), n, r);
}

void KVCanvas::drawStroke_with(gfx::Pixel* bitmap, const KVStroke& stroke) {
    renderer_.drawStroke(bitmap, stroke);
}

void KVCanvas::composeBitmap_with_alpha_to_inRect(const gfx::Pixel* src, const gfx::Pixel* stroke,
                                                  float alpha, gfx::Pixel* dst,
                                                  const gfx::Rect& r) {
    renderer_.composeStroke(src, stroke, alpha, dst, r);
}

void KVCanvas::applyWithStrokeBitmap_to_alpha(gfx::Pixel* p, gfx::Pixel* q, float alpha) {
    composeBitmap_with_alpha_to_inRect(p, stroke_bitmap.get(), alpha, q, renderer_.bounds());
    const std::size_t n = renderer_.pixelCount();
    gfx::fillPixels(stroke_bitmap.get(), n, gfx::kTransparent);
    if (p != q) gfx::copyPixels(p, q, n);
}

void KVCanvas::composeAllLayers_to_inRect(const std::array<const gfx::Pixel*, 3>& layers,
                                          gfx::Pixel* dst, const gfx::Rect& r) {
    renderer_.composeLayers(layers, dst, r);
    // Every change of the picture comes this way: strokes in progress are laid on it again.
    if (dst == display_bitmap.get()) preview_overlay.layersChanged(r, renderer_, layers);
}

gfx::Image KVCanvas::clipImageOfBitmap_inRect(const gfx::Pixel* bitmap, const gfx::Rect& r) const {
    return renderer_.imageOf(bitmap, r);
}
