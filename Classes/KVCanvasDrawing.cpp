// Painting primitives of the canvas: segments and recorded strokes into bitmaps, and the
// compositions of the stroke bitmap over a layer and of the three layers into the display.
#include <cstddef>

#include "Classes/KVCanvas.h"
#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Color.h"

namespace {

// The pen's colour at the given alpha (0 to 1), whatever alpha the colour word holds.
gfx::Color penColor(std::int32_t color, double alpha) {
    const std::array<float, 4> c = penColorComponents(color);
    return gfx::Color::fromRGB(c[0], c[1], c[2], float(alpha));
}

}  // namespace

void KVCanvas::useCanvasCoordinates(gfx::BitmapContext& context) const {
    context.concatCTM(gfx::makeScale(1.0f, -1.0f));
    context.concatCTM(gfx::makeTranslation(0.0f, -float(height)));
}

std::array<const gfx::Pixel*, 3> KVCanvas::layers() const {
    return {layer_bitmap[0].get(), layer_bitmap[1].get(), layer_bitmap[2].get()};
}

void KVCanvas::drawLineFromX_y_toX_y(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                     std::int32_t y1) {
    gfx::BitmapContext context(stroke_bitmap.get(), width, height, std::size_t(width) * 4);
    useCanvasCoordinates(context);
    context.setLineCap(gfx::LineCap::Round);
    const auto word = std::uint32_t(pen_properties.color);
    context.setStrokeColor(penColor(pen_properties.color, (word & 0xFF000000u) / 4278190080.0));
    context.setLineWidth(float(pen_properties.width));
    context.moveToPoint(float(x0), float(y0));
    context.addLineToPoint(float(x1), float(y1));
    context.strokePath();
}

void KVCanvas::drawStroke_with(gfx::Pixel* bitmap, const KVStroke& stroke) {
    const std::size_t n = std::min(stroke.points_x.size(), stroke.points_y.size());
    if (n == 0) return;
    gfx::BitmapContext context(bitmap, width, height, std::size_t(width) * 4);
    useCanvasCoordinates(context);
    context.setLineCap(gfx::LineCap::Round);
    context.setLineJoin(gfx::LineJoin::Round);
    const PenProperties& pen = stroke.pen_properties;
    context.setStrokeColor(penColor(pen.color, pen.density / 255.0));
    context.setLineWidth(float(pen.width));
    context.moveToPoint(float(stroke.points_x[0]), float(stroke.points_y[0]));
    for (std::size_t i = 1; i < n; ++i)
        context.addLineToPoint(float(stroke.points_x[i]), float(stroke.points_y[i]));
    context.strokePath();
}

void KVCanvas::composeBitmap_with_alpha_to_inRect(const gfx::Pixel* src, const gfx::Pixel* stroke,
                                                  float alpha, gfx::Pixel* dst,
                                                  const gfx::Rect& r) {
    gfx::BitmapContext context(dst, width, height, std::size_t(width) * 4);
    useCanvasCoordinates(context);
    const gfx::ScopedCurrentContext current(context);
    const gfx::PixelRect cut = gfx::PixelRect::truncated(r).cutTo(width, height);
    if (cut.empty()) return;
    const gfx::Point at{float(cut.x), float(cut.y)};
    if (src != dst) gfx::drawAtPoint(clipImageOfBitmap_inRect(src, r), at);
    gfx::drawAtPoint(clipImageOfBitmap_inRect(stroke, r), at, gfx::BlendMode::Normal, alpha);
}

void KVCanvas::applyWithStrokeBitmap_to_alpha(gfx::Pixel* p, gfx::Pixel* q, float alpha) {
    composeBitmap_with_alpha_to_inRect(p, stroke_bitmap.get(), alpha, q,
                                       gfx::Rect{0.0f, 0.0f, float(width), float(height)});
    const std::size_t n = std::size_t(width) * std::size_t(height);
    gfx::fillPixels(stroke_bitmap.get(), n, gfx::kTransparent);
    if (p != q) gfx::copyPixels(p, q, n);
}

void KVCanvas::composeAllLayers_to_inRect(const std::array<const gfx::Pixel*, 3>& layers,
                                          gfx::Pixel* dst, const gfx::Rect& r) {
    gfx::BitmapContext context(dst, width, height, std::size_t(width) * 4);
    useCanvasCoordinates(context);
    const gfx::ScopedCurrentContext current(context);
    const gfx::PixelRect cut = gfx::PixelRect::truncated(r).cutTo(width, height);
    if (cut.empty()) return;
    const gfx::Point at{float(cut.x), float(cut.y)};
    const gfx::Image image0 = clipImageOfBitmap_inRect(layers[0], r);
    const gfx::Image image1 = clipImageOfBitmap_inRect(layers[1], r);
    const gfx::Image image2 = clipImageOfBitmap_inRect(layers[2], r);
    // Image 0 in the Normal mode, 1 multiplied, 2 screened, all at alpha 1, in one pass.
    gfx::drawLayersAtPoint(image0, image1, image2, at);
}

gfx::Image KVCanvas::clipImageOfBitmap_inRect(const gfx::Pixel* bitmap, const gfx::Rect& r) const {
    return gfx::Image::over(bitmap, width, height, width, gfx::PixelRect::truncated(r));
}
