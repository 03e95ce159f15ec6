/*
 * Draws images into the current context by mapping a point or rectangle to whole pixels, cutting
 * it to the target and blending row by row. The unclipped position is kept beside the cut, since
 * their difference tells which source row and column to start from. Source pixels are read in
 * place, except when drawInRect has to resample them into a small buffer.
 */
#include "platform/graphics/Image.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Color.h"

namespace gfx {

namespace {

std::int64_t nearestPixel(float v) {
    // Halves go up, 2.5 to 3 and -0.5 to 0. The floor matters for negatives: -1.7 becomes -2,
    // where truncating -1.2 would give -1.
    return truncToInt(std::floor(double(v) + 0.5));
}

}  // namespace

Image Image::over(const Pixel* bitmap, int width, int height, std::ptrdiff_t stride,
                  const PixelRect& r) {
    if (bitmap == nullptr || stride < width) return {};
    const PixelRect cut = r.cutTo(width, height);
    if (cut.empty()) return {};
    // The image starts at the cut's corner, not at r's. An r at x = -3, 10 wide, gives 7 columns
    // from bitmap column 0 if the bitmap is that wide, so whoever places the image must allow for
    // the 3 lost.
    return {bitmap + cut.y * stride + cut.x, int(cut.width), int(cut.height), stride};
}

// Where an image drawn at p lands in the current context: the image's top-left pixel at
// (x, y), and the part of the context it covers. False when there is nothing to draw.
bool placement(const Image& image, Point p, std::int64_t& x, std::int64_t& y, PixelRect& cut) {
    BitmapContext* ctx = currentContext();
    if (ctx == nullptr || image.empty() || !ctx->target().valid()) return false;
    const Point at = ctx->toPixel(p);
    // Left unclipped, and possibly negative, so that callers can subtract them from the cut to
    // find their place in the image.
    x = nearestPixel(at.x), y = nearestPixel(at.y);
    cut =
        PixelRect{x, y, image.width, image.height}.cutTo(ctx->target().width, ctx->target().height);
    return !cut.empty();
}

void drawAtPoint(const Image& image, Point p, BlendMode mode, float alpha) {
    const unsigned a = componentByte(alpha);
    std::int64_t ix, iy;
    PixelRect cut;
    // When placement fails, ix and iy may be unset, so nothing below may run.
    if (a == 0 || !placement(image, p, ix, iy, cut)) return;
    const PixelTarget& t = currentContext()->target();
    for (std::int64_t y = cut.y; y < cut.y + cut.height; ++y) {
        // An image landing at ix = -5 has its cut at column 0, so reading starts at source column
        // 5.
        const Pixel* src = image.row(int(y - iy)) + (cut.x - ix);
        blendRow(mode, t.pixels + y * t.stride + cut.x, src, std::size_t(cut.width), a);
    }
}

void drawLayersAtPoint(std::span<const Image> images, std::span<const BlendMode> modes, Point p) {
    if (images.empty() || modes.size() != images.size()) return;
    // Only the first image is placed and cut, and the same row and column offsets then index all
    // of them, so a smaller one would be read past its end.
    for (const Image& image : images)
        if (image.empty() || image.width != images[0].width || image.height != images[0].height)
            return;
    std::int64_t ix, iy;
    PixelRect cut;
    if (!placement(images[0], p, ix, iy, cut)) return;
    const PixelTarget& t = currentContext()->target();
    // The source rows of one target row, gathered on the stack: more images than that are
    // composed in groups, one after another, which composes the same.
    constexpr std::size_t kGroup = 8;
    const Pixel* rows[kGroup];
    for (std::int64_t y = cut.y; y < cut.y + cut.height; ++y) {
        const int row = int(y - iy);
        const std::int64_t col = cut.x - ix;
        // Every group for this row is finished before the next row starts, each blending over what
        // the last one left: 10 images go as 8 and then 2.
        for (std::size_t first = 0; first < images.size(); first += kGroup) {
            const std::size_t count = std::min(kGroup, images.size() - first);
            for (std::size_t k = 0; k < count; ++k) rows[k] = images[first + k].row(row) + col;
            compositeRows(t.pixels + y * t.stride + cut.x, {rows, count},
                          modes.subspan(first, count), std::size_t(cut.width));
        }
    }
}

void drawInRect(const Image& image, const Rect& r) {
    BitmapContext* ctx = currentContext();
    if (ctx == nullptr || image.empty() || !ctx->target().valid()) return;
    // The corners in pixel space; a transform that flips y still puts the image upright.
    const Point p0 = ctx->toPixel({r.x, r.y});
    const Point p1 = ctx->toPixel({r.x + r.width, r.y + r.height});
    const std::int64_t x0 = nearestPixel(std::min(p0.x, p1.x));
    const std::int64_t y0 = nearestPixel(std::min(p0.y, p1.y));
    // The size comes from the rounded edges, not from r.width, so the same r can differ by a pixel
    // in width depending on where it falls.
    const std::int64_t w = nearestPixel(std::max(p0.x, p1.x)) - x0;
    const std::int64_t h = nearestPixel(std::max(p0.y, p1.y)) - y0;
    const PixelTarget& t = ctx->target();
    // A rectangle that rounds to zero width or height gives an empty cut, so the loops below don't
    // run and never divide by a zero w or h.
    const PixelRect cut = PixelRect{x0, y0, w, h}.cutTo(t.width, t.height);
    const bool sameSize = w == image.width && h == image.height;
    constexpr std::int64_t kChunk = 64;
    Pixel samples[kChunk];
    for (std::int64_t y = cut.y; y < cut.y + cut.height; ++y) {
        // Stretching 3 rows over 6 reads rows 0, 0, 1, 1, 2, 2. As y - y0 stays below h, the
        // result stays below image.height.
        const Pixel* src = image.row(int((y - y0) * image.height / h));
        for (std::int64_t x = cut.x; x < cut.x + cut.width; x += kChunk) {
            const std::int64_t n = std::min(kChunk, cut.x + cut.width - x);
            const Pixel* s = src + (x - x0);
            if (!sameSize) {
                // Columns are counted from x0, not from the chunk's start, so chunks join without
                // a seam. With 4 source columns over w = 10, column 7 takes 28 / 10 = 2.
                for (std::int64_t i = 0; i < n; ++i)
                    samples[i] = src[(x + i - x0) * image.width / w];
                s = samples;
            }
            blendRow(BlendMode::Normal, t.pixels + y * t.stride + x, s, std::size_t(n), 255);
        }
    }
}

}  // namespace gfx
