/*
 * Rasterizes strokes into layer bitmaps and blends the layers into a display bitmap, over the
 * whole pixel plane or a window of it. A stroke goes through a context set up in canvas points,
 * whose transform scales, flips and places it in the plane; composition works in the bitmap's own
 * pixels instead. For drawing on workers, strokes are first reduced to the rows they can reach,
 * then every band of rows walks the same list in order, so no two bands write the same pixel.
 * Backgrounds must be filled before strokes, and strokes drawn before composing.
 */
#include "Classes/render/StrokeRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Classes/render/RenderWorkers.h"
#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Bitmap.h"

namespace {

// The pen's colour at the given alpha (0 to 1), whatever alpha the colour word holds.
gfx::Color penColor(std::int32_t color, float alpha) {
    const std::array<float, 4> c = penColorComponents(color);
    return gfx::Color::fromRGB(c[0], c[1], c[2], alpha);
}

// Pixels of a plane side, from a length in points; beyond the int range it is empty.
std::int32_t pixelsFor(std::int32_t points, double scale) {
    // Rounds up so that a partly covered pixel is kept: 5 points at scale 1.5 are 7.5, so 8
    // pixels. NaN fails the comparison below and gives 0 as well.
    const double n = std::ceil(double(points) * scale);
    return n > 0.0 && n < 2147483647.0 ? std::int32_t(n) : 0;
}

}  // namespace

// The plane sizes are computed from scale_, the corrected scale, not from the argument, so scale_
// must stay declared before them. The window starts as the whole plane.
StrokeRenderer::StrokeRenderer(std::int32_t width, std::int32_t height, float scale)
    : canvasWidth_(width),
      canvasHeight_(height),
      scale_(std::isfinite(scale) && scale > 0.0f ? scale : 1.0f),
      planeWidth_(pixelsFor(width, scale_)),
      planeHeight_(pixelsFor(height, scale_)),
      width_(planeWidth_),
      height_(planeHeight_) {}

StrokeRenderer StrokeRenderer::within(const gfx::Rect& clip) const {
    const double s = scale_;
    // The edges are rounded outward in plane pixels: x 1.25 and width 2 at scale 2 run from 2.5 to
    // 6.5, so from pixel 2 to 7, five pixels wide. Taking off the window's origin then makes them
    // relative to this renderer's bitmaps, so a window can be cut from a window.
    const double x0 = std::floor(double(clip.x) * s), y0 = std::floor(double(clip.y) * s);
    const double x1 = std::ceil((double(clip.x) + clip.width) * s);
    const double y1 = std::ceil((double(clip.y) + clip.height) * s);
    const gfx::PixelRect cut =
        gfx::PixelRect{gfx::truncToInt64(x0) - windowX_, gfx::truncToInt64(y0) - windowY_,
                       gfx::truncToInt64(x1 - x0), gfx::truncToInt64(y1 - y0)}
            .cutTo(width_, height_);
    // Scale, plane and canvas sizes are copied unchanged; only the window moves. That keeps a
    // stroke at the same plane coordinates, and so at the same antialiasing, as in the larger
    // bitmap.
    StrokeRenderer part = *this;
    part.windowX_ = windowX_ + std::int32_t(cut.x);
    part.windowY_ = windowY_ + std::int32_t(cut.y);
    part.width_ = std::int32_t(cut.width);
    part.height_ = std::int32_t(cut.height);
    return part;
}

gfx::PixelRect StrokeRenderer::pixelsOf(const gfx::Rect& r) const {
    // Truncation happens in plane pixels, before the window's origin is taken off, so a window
    // picks the same plane pixels as the whole canvas does.
    const gfx::PixelRect p = gfx::PixelRect::truncated(
        {r.x * scale_, r.y * scale_, r.width * scale_, r.height * scale_});
    return gfx::PixelRect{p.x - windowX_, p.y - windowY_, p.width, p.height}.cutTo(width_, height_);
}

gfx::Rect StrokeRenderer::pointsOf(const gfx::PixelRect& pixels) const {
    if (pixels.empty()) return {};
    const double s = scale_;
    // The window's origin is added back before dividing, since the result is in canvas points. At
    // scale 2 with the window at 0, pixels 3 and 4 span 1.5 to 2.5 points and come back as 1 to 3.
    const double x0 = std::floor(double(pixels.x + windowX_) / s);
    const double y0 = std::floor(double(pixels.y + windowY_) / s);
    const double x1 = std::ceil(double(pixels.x + windowX_ + pixels.width) / s);
    const double y1 = std::ceil(double(pixels.y + windowY_ + pixels.height) / s);
    return {float(x0), float(y0), float(x1 - x0), float(y1 - y0)};
}

void StrokeRenderer::redraw(const StrokesHistory& history, const Layers& layers) const {
    fillBackgrounds(layers);
    for (const auto& entry : history) drawOnLayer(entry.second, layers);
}

void StrokeRenderer::redraw(const StrokesHistory& history, const Layers& layers,
                            RenderWorkers& workers) const {
    fillBackgrounds(layers);
    drawOnLayers(history, layers, workers);
}

void StrokeRenderer::drawOnLayers(const StrokesHistory& strokes, const Layers& layers,
                                  RenderWorkers& workers) const {
    std::vector<BandStroke> banded;
    banded.reserve(strokes.size());
    BandStroke s;
    // Strokes that can change no pixel are left out here, so they neither cost each band a visit
    // nor count towards the size from which drawBanded uses the workers.
    for (const auto& entry : strokes)
        if (bandStrokeOf(entry.second, s)) banded.push_back(s);
    drawBanded(banded, {}, layers, workers);
}

gfx::PixelRect StrokeRenderer::reachOf(const KVStroke& stroke) const {
    if (stroke.layer < 0 || std::size_t(stroke.layer) >= kLayerCount) return {};
    // The coordinate arrays may differ in length; only complete pairs count, as in drawStroke.
    const std::size_t n = std::min(stroke.points_x.size(), stroke.points_y.size());
    // The width and the points as the context is given them (floats) and scales them, with a
    // margin wider than the rasterizer's antialiasing reach.
    const double s = scale_;
    const double width = double(float(stroke.pen_properties.width)) * s;
    // One point is drawn too: a dot of the pen's width.
    if (n < 1 || !(width > 0.0)) return {};
    double left = double(float(stroke.points_x[0])), right = left;
    double top = double(float(stroke.points_y[0])), bottom = top;
    for (std::size_t i = 1; i < n; ++i) {
        const double x = double(float(stroke.points_x[i])), y = double(float(stroke.points_y[i]));
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
    }
    const double margin = width / 2.0 + 2.0;
    // With a width of 4 at scale 1 the margin is 4, so a lone point at x 10 reaches from 6 up to,
    // not including, 15. Clamping to the bitmap is done in doubles, before the conversion to
    // integers, so far-off coordinates cannot overflow.
    left = std::max(std::floor(left * s - margin) - windowX_, 0.0);
    top = std::max(std::floor(top * s - margin) - windowY_, 0.0);
    right = std::min(std::ceil(right * s + margin) + 1.0 - windowX_, double(width_));
    bottom = std::min(std::ceil(bottom * s + margin) + 1.0 - windowY_, double(height_));
    // A stroke wholly beside the bitmap ends up with its edges equal or crossed after the
    // clamping.
    if (!(left < right) || !(top < bottom)) return {};
    return {std::int64_t(left), std::int64_t(top), std::int64_t(right - left),
            std::int64_t(bottom - top)};
}

bool StrokeRenderer::bandStrokeOf(const KVStroke& stroke, BandStroke& out) const {
    const gfx::PixelRect reach = reachOf(stroke);
    if (reach.empty()) return false;
    out = {&stroke, std::size_t(stroke.layer), {int(reach.y), int(reach.y + reach.height)}};
    return true;
}

void StrokeRenderer::drawBanded(const std::vector<BandStroke>& strokes,
                                const std::vector<LayerSave>& saves, const Layers& layers,
                                RenderWorkers& workers) const {
    // Below this every band's pass over the list costs more than it shares out.
    constexpr std::size_t kBandedFrom = 4;
    const std::size_t bands = strokes.size() < kBandedFrom ? 1 : workers.bands();
    if (bands == 1) {
        drawBand(strokes, saves, layers, {0, height_});
        return;
    }
    workers.run(bands, [&](std::size_t band) {
        // Adjacent bands compute their common edge by the same formula, so they leave no gap or
        // overlap even when the height does not divide evenly: 10 rows in 4 bands have the edges
        // 0, 2, 5, 7 and 10.
        const auto edge = [&](std::size_t b) { return int(std::size_t(height_) * b / bands); };
        drawBand(strokes, saves, layers, {edge(band), edge(band + 1)});
    });
}

void StrokeRenderer::drawBand(const std::vector<BandStroke>& strokes,
                              const std::vector<LayerSave>& saves, const Layers& layers,
                              gfx::RowRange rows) const {
    // With fewer rows than bands some bands are empty: 3 rows in 4 bands give the first one 0 to
    // 0.
    if (rows.begin >= rows.end) return;
    const std::size_t first = std::size_t(rows.begin) * std::size_t(width_);
    const std::size_t count = std::size_t(rows.end - rows.begin) * std::size_t(width_);
    std::size_t save = 0;
    // Copies this band's rows of each layer whose save is due; the bands together fill the whole
    // copy. No band has to wait for another, because rows outside its own are never read. The
    // index only moves forward, which is why saves must be sorted by their after value.
    const auto saveUpTo = [&](std::size_t drawn) {
        for (; save < saves.size() && saves[save].after <= drawn; ++save) {
            const LayerSave& s = saves[save];
            std::memcpy(s.copy + first, layers[s.layer] + first, count * sizeof(gfx::Pixel));
        }
    };
    for (std::size_t i = 0; i < strokes.size(); ++i) {
        // Runs before stroke i is drawn: a save with after 2 is taken when i is 2, with strokes 0
        // and 1 on the layer and stroke 2 not yet.
        saveUpTo(i);
        const BandStroke& s = strokes[i];
        if (s.rows.end <= rows.begin || s.rows.begin >= rows.end) continue;
        drawStroke(layers[s.layer], *s.stroke, rows);
    }
    // Takes the saves that are due after the last stroke, and those of an empty list.
    saveUpTo(strokes.size());
}

void StrokeRenderer::fillBackgrounds(const Layers& layers) const {
    for (std::size_t layer = 0; layer < kLayerCount; ++layer) fillBackground(layers[layer], layer);
}

void StrokeRenderer::fillBackground(gfx::Pixel* bitmap, std::size_t layer) const {
    gfx::fillPixels(bitmap, pixelCount(), kLayerStyles[layer].background);
}

void StrokeRenderer::drawOnLayer(const KVStroke& stroke, const Layers& layers) const {
    // The sign is tested before the cast to an unsigned index.
    if (stroke.layer >= 0 && std::size_t(stroke.layer) < kLayerCount)
        drawStroke(layers[std::size_t(stroke.layer)], stroke);
}

void StrokeRenderer::drawStroke(gfx::Pixel* bitmap, const KVStroke& stroke) const {
    drawStroke(bitmap, stroke, gfx::RowRange{});
}

void StrokeRenderer::drawStroke(gfx::Pixel* bitmap, const KVStroke& stroke,
                                gfx::RowRange rows) const {
    const std::size_t n = std::min(stroke.points_x.size(), stroke.points_y.size());
    if (n == 0) return;
    const PenProperties& pen = stroke.pen_properties;
    // The density becomes the alpha of the whole stroke, 255 being opaque: 51 gives 0.2. The
    // colour word's own alpha is not used here.
    strokePolyline(bitmap, stroke.points_x.data(), stroke.points_y.data(), n,
                   penColor(pen.color, float(pen.density / 255.0)), float(pen.width), rows);
}

void StrokeRenderer::drawStrokeWithin(gfx::Pixel* bitmap, const PenProperties& pen,
                                      const std::int32_t* xs, const std::int32_t* ys, std::size_t n,
                                      const gfx::Rect& r) const {
    const gfx::PixelRect cut = pixelsOf(r);
    if (n == 0 || cut.empty()) return;
    // A context over the rectangle alone, rows still width_ apart, as that window of the
    // plane: the rasterizer computes every pixel it covers as over the full bitmap.
    gfx::BitmapContext context(
        bitmap + std::size_t(cut.y) * std::size_t(width_) + std::size_t(cut.x), int(cut.width),
        int(cut.height), std::size_t(width_) * 4);
    useCanvasCoordinates(context, cut);
    context.setStrokeColor(penColor(pen.color, float(pen.density / 255.0)));
    context.setLineWidth(float(pen.width));
    // Only the segments that can reach the rectangle (in points): the others add no coverage
    // inside it, and a long stroke would otherwise cost its whole length at every new point.
    const gfx::Rect area = pointsOf(cut);
    // Half the pen's width plus two points, added on every side of the rectangle, leaves room for
    // the round caps, the joins and the antialiased edge.
    const double reach = std::fabs(double(pen.width)) / 2.0 + 2.0;
    const double left = double(area.x) - reach, right = double(area.x + area.width) + reach;
    const double top = double(area.y) - reach, bottom = double(area.y + area.height) + reach;
    // Compares the segment's bounding box, not the segment itself. A diagonal that passes by a
    // corner may be kept, which costs time but changes no pixel.
    const auto near = [&](std::size_t a, std::size_t b) {
        return std::max(xs[a], xs[b]) >= left && std::min(xs[a], xs[b]) <= right &&
               std::max(ys[a], ys[b]) >= top && std::min(ys[a], ys[b]) <= bottom;
    };
    // Tells whether the path already ends at the previous point. If of points 0 to 3 only the
    // middle segment is far away, the path is 0 to 1, then a fresh start at 2 and on to 3. The
    // extra cap at a cut end does not show: that point also belongs to the skipped segment, so it
    // lies beyond the reach.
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
    // All the kept pieces are painted by one call, so where a translucent stroke crosses itself it
    // is not laid on twice.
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
                                    const gfx::Color& color, float lineWidth,
                                    gfx::RowRange rows) const {
    // Needs at least one point, since the first is read unconditionally; drawStroke returns early
    // on none and drawSegment passes two.
    gfx::BitmapContext context(bitmap, width_, height_, std::size_t(width_) * 4);
    useCanvasCoordinates(context);
    // The rows are the bitmap's; the context clips to the plane's.
    const auto planeRow = [&](int row) {
        // Adds in 64 bits and clamps, so a row limit near the end of the int range does not
        // overflow when the window's offset is added.
        return int(std::clamp<std::int64_t>(std::int64_t(row) + windowY_, INT32_MIN, INT32_MAX));
    };
    context.clipStrokesToRows({planeRow(rows.begin), planeRow(rows.end)});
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
    usePixelCoordinates(context);
    // The draw calls below take no context argument and paint into the current one, so this guard
    // has to live until the last of them.
    const gfx::ScopedCurrentContext current(context);
    const gfx::PixelRect cut = pixelsOf(r);
    if (cut.empty()) return;
    const gfx::Point at{float(cut.x), float(cut.y)};
    // The backdrop goes down first because the stroke is blended with what is in dst. Both images
    // are cut by the same r, so they share the size and position of the cut.
    if (src != dst) gfx::drawAtPoint(imageOf(src, r), at);
    gfx::drawAtPoint(imageOf(stroke, r), at, gfx::BlendMode::Normal, alpha);
}

void StrokeRenderer::composeLayers(const ConstLayers& layers, gfx::Pixel* dst,
                                   const gfx::Rect& r) const {
    gfx::BitmapContext context(dst, width_, height_, std::size_t(width_) * 4);
    usePixelCoordinates(context);
    const gfx::ScopedCurrentContext current(context);
    const gfx::PixelRect cut = pixelsOf(r);
    if (cut.empty()) return;
    // Images of the same rectangle of each layer, so all of them have the size of the cut.
    std::array<gfx::Image, kLayerCount> images;
    for (std::size_t layer = 0; layer < kLayerCount; ++layer)
        images[layer] = imageOf(layers[layer], r);
    // Images and modes are matched by index, so both have to stay in the order of kLayerStyles.
    gfx::drawLayersAtPoint(images, kLayerModes, gfx::Point{float(cut.x), float(cut.y)});
}

gfx::Image StrokeRenderer::imageOf(const gfx::Pixel* bitmap, const gfx::Rect& r) const {
    return gfx::Image::over(bitmap, width_, height_, width_, pixelsOf(r));
}

// Drawing coordinates are the device plane's (origin bottom-left, y upward): flipped and moved
// up by the plane's height, they become pixel coordinates of the plane; points are scaled
// into pixels first.
void StrokeRenderer::useCanvasCoordinates(gfx::BitmapContext& context, gfx::PixelRect at) const {
    context.placeInPlane(windowX_ + int(at.x), windowY_ + int(at.y), planeWidth_, planeHeight_);
    // The transform added last acts on a point first. At scale 2 on a plane 960 pixels high,
    // canvas y 10 is scaled to 20, moved to -940 and flipped to 940, which counted upward from the
    // bottom is 20 pixels below the top.
    context.concatCTM(gfx::makeScale(1.0f, -1.0f));
    context.concatCTM(gfx::makeTranslation(0.0f, -float(planeHeight_)));
    context.concatCTM(gfx::makeScale(scale_, scale_));
}

void StrokeRenderer::usePixelCoordinates(gfx::BitmapContext& context) const {
    context.concatCTM(gfx::makeScale(1.0f, -1.0f));
    // Uses the bitmap's height rather than the plane's: images are placed by bitmap pixels, and
    // this context is not positioned in the plane.
    context.concatCTM(gfx::makeTranslation(0.0f, -float(height_)));
}
