#include "Classes/StrokeRenderer.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Bitmap.h"

namespace {

// The pen's colour at the given alpha (0 to 1), whatever alpha the colour word holds.
gfx::Color penColor(std::int32_t color, float alpha) {
    const std::array<float, 4> c = penColorComponents(color);
    return gfx::Color::fromRGB(c[0], c[1], c[2], alpha);
}

}  // namespace

void StrokeRenderer::redraw(const StrokesHistory& history, const Layers& layers) const {
    fillBackgrounds(layers);
    for (const auto& entry : history) drawOnLayer(entry.second, layers);
}

void StrokeRenderer::fillBackgrounds(const Layers& layers) const {
    const std::size_t n = pixelCount();
    gfx::fillPixels(layers[0], n, gfx::kOpaqueWhite);
    gfx::fillPixels(layers[1], n, gfx::kOpaqueWhite);
    gfx::fillPixels(layers[2], n, gfx::kOpaqueBlack);
}

void StrokeRenderer::drawOnLayer(const KVStroke& stroke, const Layers& layers) const {
    if (stroke.layer >= 0 && std::size_t(stroke.layer) < kLayerCount)
        drawStroke(layers[std::size_t(stroke.layer)], stroke);
}

void StrokeRenderer::drawStroke(gfx::Pixel* bitmap, const KVStroke& stroke) const {
    const std::size_t n = std::min(stroke.points_x.size(), stroke.points_y.size());
    if (n == 0) return;
    const PenProperties& pen = stroke.pen_properties;
    strokePolyline(bitmap, stroke.points_x.data(), stroke.points_y.data(), n,
                   penColor(pen.color, float(pen.density / 255.0)), float(pen.width));
}

void StrokeRenderer::drawStrokeWithin(gfx::Pixel* bitmap, const PenProperties& pen,
                                      const std::int32_t* xs, const std::int32_t* ys, std::size_t n,
                                      const gfx::Rect& r) const {
    const gfx::PixelRect cut = gfx::PixelRect::truncated(r).cutTo(width_, height_);
    if (n == 0 || cut.empty()) return;
    // A context over the rectangle alone, rows still width_ apart, whose coordinates stay the
    // canvas's: the rasterizer sees the same path moved by whole pixels, so each pixel it
    // covers gets the coverage the full bitmap would give it.
    gfx::BitmapContext context(
        bitmap + std::size_t(cut.y) * std::size_t(width_) + std::size_t(cut.x), int(cut.width),
        int(cut.height), std::size_t(width_) * 4);
    context.concatCTM(gfx::makeScale(1.0f, -1.0f));
    context.concatCTM(gfx::makeTranslation(-float(cut.x), -float(cut.y + cut.height)));
    context.setLineCap(gfx::LineCap::Round);
    context.setLineJoin(gfx::LineJoin::Round);
    context.setStrokeColor(penColor(pen.color, float(pen.density / 255.0)));
    context.setLineWidth(float(pen.width));
    // Only the segments that can reach the rectangle: the others add no coverage inside it,
    // and a long stroke would otherwise cost its whole length at every new point.
    const double reach = std::fabs(double(pen.width)) / 2.0 + 2.0;
    const double left = double(cut.x) - reach, right = double(cut.x + cut.width) + reach;
    const double top = double(cut.y) - reach, bottom = double(cut.y + cut.height) + reach;
    const auto near = [&](std::size_t a, std::size_t b) {
        return std::max(xs[a], xs[b]) >= left && std::min(xs[a], xs[b]) <= right &&
               std::max(ys[a], ys[b]) >= top && std::min(ys[a], ys[b]) <= bottom;
    };
    bool open = false;
    const auto point = [&](std::size_t i, bool starts) {
        if (starts)
            context.moveToPoint(float(xs[i]), float(ys[i]));
        else
            context.addLineToPoint(float(xs[i]), float(ys[i]));
    };
    if (n == 1) {
        if (near(0, 0)) {
            point(0, true);
            point(0, false);
        }
    } else {
        for (std::size_t i = 1; i < n; ++i) {
            if (!near(i - 1, i)) {
                open = false;
                continue;
            }
            if (!open) point(i - 1, true);
            point(i, false);
            open = true;
        }
    }
    context.strokePath();
}

void StrokeRenderer::drawSegment(gfx::Pixel* bitmap, const PenProperties& pen, std::int32_t x0,
                                 std::int32_t y0, std::int32_t x1, std::int32_t y1) const {
    const std::int32_t xs[] = {x0, x1}, ys[] = {y0, y1};
    strokePolyline(bitmap, xs, ys, 2, penColor(pen.color, penColorComponents(pen.color)[3]),
                   float(pen.width));
}

void StrokeRenderer::strokePolyline(gfx::Pixel* bitmap, const std::int32_t* xs,
                                    const std::int32_t* ys, std::size_t count,
                                    const gfx::Color& color, float lineWidth) const {
    gfx::BitmapContext context(bitmap, width_, height_, std::size_t(width_) * 4);
    useCanvasCoordinates(context);
    context.setLineCap(gfx::LineCap::Round);
    context.setLineJoin(gfx::LineJoin::Round);
    context.setStrokeColor(color);
    context.setLineWidth(lineWidth);
    context.moveToPoint(float(xs[0]), float(ys[0]));
    for (std::size_t i = 1; i < count; ++i) context.addLineToPoint(float(xs[i]), float(ys[i]));
    // One point is a dot of the line's width: a segment of no length between its round caps.
    if (count == 1) context.addLineToPoint(float(xs[0]), float(ys[0]));
    context.strokePath();
}

void StrokeRenderer::composeStroke(const gfx::Pixel* src, const gfx::Pixel* stroke, float alpha,
                                   gfx::Pixel* dst, const gfx::Rect& r) const {
    gfx::BitmapContext context(dst, width_, height_, std::size_t(width_) * 4);
    useCanvasCoordinates(context);
    const gfx::ScopedCurrentContext current(context);
    const gfx::PixelRect cut = gfx::PixelRect::truncated(r).cutTo(width_, height_);
    if (cut.empty()) return;
    const gfx::Point at{float(cut.x), float(cut.y)};
    if (src != dst) gfx::drawAtPoint(imageOf(src, r), at);
    gfx::drawAtPoint(imageOf(stroke, r), at, gfx::BlendMode::Normal, alpha);
}

void StrokeRenderer::composeLayers(const ConstLayers& layers, gfx::Pixel* dst,
                                   const gfx::Rect& r) const {
    gfx::BitmapContext context(dst, width_, height_, std::size_t(width_) * 4);
    useCanvasCoordinates(context);
    const gfx::ScopedCurrentContext current(context);
    const gfx::PixelRect cut = gfx::PixelRect::truncated(r).cutTo(width_, height_);
    if (cut.empty()) return;
    // Images of the same rectangle of each layer, so all three have the size of the cut.
    gfx::drawLayersAtPoint(imageOf(layers[0], r), imageOf(layers[1], r), imageOf(layers[2], r),
                           gfx::Point{float(cut.x), float(cut.y)});
}

gfx::Image StrokeRenderer::imageOf(const gfx::Pixel* bitmap, const gfx::Rect& r) const {
    return gfx::Image::over(bitmap, width_, height_, width_, gfx::PixelRect::truncated(r));
}

// Drawing coordinates are the device plane's (origin bottom-left, y upward): flipped and moved
// up by the height, they become pixel coordinates of the memory.
void StrokeRenderer::useCanvasCoordinates(gfx::BitmapContext& context) const {
    context.concatCTM(gfx::makeScale(1.0f, -1.0f));
    context.concatCTM(gfx::makeTranslation(0.0f, -float(height_)));
}
