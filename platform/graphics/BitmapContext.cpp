/*
 * Turns drawing calls into pixel work on a caller's bitmap. Points go through the CTM and a y flip
 * as they are added to the path, while the line width is scaled when the path is stroked, so a CTM
 * change between the two affects the width alone. Rectangle fills take their target from the top
 * of the context stack. The stack and the pool of path storage belong to the thread, so a context
 * should be pushed, popped and destroyed on one thread.
 */
#include "platform/graphics/BitmapContext.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/graphics/Blend.h"

namespace gfx {

namespace {

std::vector<std::vector<PathPoint>>& pathPool() {
    thread_local std::vector<std::vector<PathPoint>> pool;
    return pool;
}

std::vector<BitmapContext*>& contextStack() {
    thread_local std::vector<BitmapContext*> stack;
    return stack;
}

}  // namespace

BitmapContext::BitmapContext(Pixel* pixels, int width, int height, std::size_t bytesPerRow) {
    // Memory that fails these tests leaves target_ at its default. The stride is kept in whole
    // 4-byte pixels, so a bitmap 10 pixels wide needs at least 40 bytes a row, and 42 is refused.
    if (pixels != nullptr && width > 0 && height > 0 && bytesPerRow % 4 == 0 &&
        bytesPerRow / 4 >= std::size_t(width)) {
        target_ = {pixels, width, height, std::ptrdiff_t(bytesPerRow / 4)};
    }
    auto& pool = pathPool();
    if (!pool.empty()) {
        // The pooled vector may still hold the points of an unstroked path; clear() drops them but
        // keeps the capacity.
        path_ = std::move(pool.back());
        pool.pop_back();
        path_.clear();
    }
}

BitmapContext::~BitmapContext() {
    auto& stack = contextStack();
    // Takes out each entry of this context, so currentContext() on this thread cannot return a
    // destroyed object.
    stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
    pathPool().push_back(std::move(path_));
}

void BitmapContext::placeInPlane(int x, int y, int planeWidth, int planeHeight) {
    if (target_.pixels == nullptr) return;
    target_.x = x, target_.y = y;
    target_.planeWidth = planeWidth, target_.planeHeight = planeHeight;
}

void BitmapContext::concatCTM(const AffineTransform& t) {
    ctm_ = concat(t, ctm_);
}

Point BitmapContext::toPixel(Point p) const {
    const double x = double(ctm_.a) * p.x + double(ctm_.c) * p.y + ctm_.tx;
    const double y = double(ctm_.b) * p.x + double(ctm_.d) * p.y + ctm_.ty;
    // Subtracts the window's offset before narrowing to float, which keeps precision in a large
    // plane. With a plane 100 high and the window at y = 20, device y 70 becomes 100 - 70 - 20 =
    // 10.
    return {float(x - target_.x), float(double(target_.fullHeight()) - y - target_.y)};
}

void BitmapContext::moveToPoint(float x, float y) {
    const double px = double(ctm_.a) * x + double(ctm_.c) * y + ctm_.tx;
    const double py = double(ctm_.b) * x + double(ctm_.d) * y + ctm_.ty;
    // Unlike toPixel, this keeps plane coordinates, because the rasterizer subtracts the window's
    // place itself. The plane's height is read here, so placeInPlane has to come before the first
    // point.
    path_.push_back({px, double(target_.fullHeight()) - py, true});
}

void BitmapContext::addLineToPoint(float x, float y) {
    moveToPoint(x, y);
    // moveToPoint marked the point as a start; the mark stays only on the first point of the path,
    // since the rasterizer joins every unmarked point to the one before it.
    path_.back().startsSubpath = path_.size() == 1;
}

void BitmapContext::strokePath() {
    // The square root of the determinant's size: scales of 2 and 8 give sqrt(16), so a line width
    // of 1 becomes 4 in every direction.
    const double areaScale =
        std::sqrt(std::fabs(double(ctm_.a) * ctm_.d - double(ctm_.b) * ctm_.c));
    gfx::strokePath(target_, path_.data(), path_.size(), double(lineWidth_) * areaScale,
                    strokeColor_.premultipliedPixel(), strokeRows_);
    path_.clear();
}

void pushContext(BitmapContext& context) {
    contextStack().push_back(&context);
}

void popContext() {
    auto& stack = contextStack();
    if (!stack.empty()) stack.pop_back();
}

BitmapContext* currentContext() {
    auto& stack = contextStack();
    return stack.empty() ? nullptr : stack.back();
}

void fillRect(const Rect& r, const Color& c) {
    BitmapContext* ctx = currentContext();
    if (ctx == nullptr || !ctx->target().valid()) return;
    const PixelTarget& t = ctx->target();
    // Two opposite corners are mapped and then sorted, as the y flip or the CTM may swap them.
    // Under a rotation the fill is the upright box between those two corners.
    const Point p0 = ctx->toPixel({r.x, r.y});
    const Point p1 = ctx->toPixel({r.x + r.width, r.y + r.height});
    // Rounds edges, not sizes, so rectangles sharing an edge neither overlap nor leave a gap:
    // edges 2.5 and 5.4 become 3 and 5, two columns.
    const auto whole = [](float v) { return truncToInt(std::floor(double(v) + 0.5)); };
    const std::int64_t x0 = whole(std::min(p0.x, p1.x)), x1 = whole(std::max(p0.x, p1.x));
    const std::int64_t y0 = whole(std::min(p0.y, p1.y)), y1 = whole(std::max(p0.y, p1.y));
    const PixelRect cut = PixelRect{x0, y0, x1 - x0, y1 - y0}.cutTo(t.width, t.height);
    if (cut.empty()) return;
    constexpr std::size_t kChunk = 64;
    // blendRow wants a source row, so one short run of the colour is reused: 150 columns go as 64,
    // 64 and 22.
    Pixel solid[kChunk];
    std::fill(solid, solid + kChunk, c.premultipliedPixel());
    for (std::int64_t y = cut.y; y < cut.y + cut.height; ++y) {
        Pixel* row = t.pixels + y * t.stride + cut.x;
        for (std::int64_t done = 0; done < cut.width; done += std::int64_t(kChunk)) {
            const std::int64_t n = std::min<std::int64_t>(cut.width - done, kChunk);
            blendRow(BlendMode::Normal, row + done, solid, std::size_t(n), 255);
        }
    }
}

}  // namespace gfx
