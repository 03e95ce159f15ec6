// A drawing context over a bitmap's own memory: the pixels are drawn into in place and stay
// owned by the caller, who keeps them alive while the context exists. Drawing coordinates go
// through the current transform (CTM) to the device plane, whose origin is the bitmap's
// bottom-left corner with y growing upward; a pixel (x, y) of the memory, row y counted from
// the top, covers device x..x+1, height-y-1..height-y.
// Made and released within one drawing operation; the path storage is reused from a per-thread
// pool, so making a context and stroking allocate nothing once the pool has grown.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Pixel.h"
#include "platform/graphics/Rasterizer.h"

namespace gfx {

class BitmapContext {
  public:
    // pixels: width × height, rows bytesPerRow apart (a multiple of 4, at least width × 4);
    // 8 bits per component, alpha first, premultiplied. A context over memory that does not
    // fit that description draws nothing.
    BitmapContext(Pixel* pixels, int width, int height, std::size_t bytesPerRow);
    ~BitmapContext();
    BitmapContext(const BitmapContext&) = delete;
    BitmapContext& operator=(const BitmapContext&) = delete;

    // The memory becomes the window at (x, y) of a pixel plane planeWidth × planeHeight: the
    // device plane is then the plane's (its origin the plane's bottom-left corner), and strokes
    // give the window exactly the pixels a context over the whole plane would. A window that
    // does not lie inside the plane draws nothing.
    void placeInPlane(int x, int y, int planeWidth, int planeHeight);

    // Later drawing goes through t first, then through the transform so far.
    void concatCTM(const AffineTransform& t);
    const AffineTransform& ctm() const { return ctm_; }

    void setStrokeColor(const Color& c) { strokeColor_ = c; }
    void setLineWidth(float w) { lineWidth_ = w; }

    // The path, in drawing coordinates. A line with no current point starts a subpath there.
    void moveToPoint(float x, float y);
    void addLineToPoint(float x, float y);
    // Strokes the whole path once, as one shape, with round caps and joins (the only ones the
    // rasterizer draws), in the Normal mode, then empties it. The line width is scaled by the
    // CTM's area scale.
    void strokePath();
    // Later strokes change only these rows of the memory (counted from its top), each exactly
    // as an unclipped stroke would; images and fills are not clipped.
    void clipStrokesToRows(RowRange rows) { strokeRows_ = rows; }

    // A drawing point mapped through the CTM into pixel coordinates of the memory (origin at
    // its top-left corner, y downward; for a window, the window's corner).
    Point toPixel(Point p) const;

    const PixelTarget& target() const { return target_; }

  private:
    PixelTarget target_;
    AffineTransform ctm_;
    Color strokeColor_{0.0f, 0.0f, 0.0f, 1.0f};
    float lineWidth_ = 1.0f;
    RowRange strokeRows_;
    std::vector<PathPoint> path_;  // pixel coordinates of the plane
};

// The context that image drawing and rectangle filling go into: the top of a per-thread
// stack. Nothing is drawn while the stack is empty.
void pushContext(BitmapContext& context);
void popContext();
BitmapContext* currentContext();

// Pushes a context for the lifetime of the scope.
class ScopedCurrentContext {
  public:
    explicit ScopedCurrentContext(BitmapContext& c) { pushContext(c); }
    ~ScopedCurrentContext() { popContext(); }
    ScopedCurrentContext(const ScopedCurrentContext&) = delete;
    ScopedCurrentContext& operator=(const ScopedCurrentContext&) = delete;
};

// Fills the rectangle (drawing coordinates, mapped to whole pixels) of the current context
// with the colour, Normal mode.
void fillRect(const Rect& r, const Color& c);

}  // namespace gfx
