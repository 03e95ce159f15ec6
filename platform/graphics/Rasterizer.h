// Our stroker and rasterizer: the union of round-capped, round-joined segments, with
// antialiased coverage, laid once over a bitmap in the Normal mode. Works in pixel space:
// y grows downward and pixel (x, y) covers the square from (x, y) to (x + 1, y + 1).
// Scratch memory (a coverage mask and row bookkeeping) is kept per thread and reused, so a
// call allocates nothing once the scratch has grown to the largest bitmap drawn into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/graphics/Pixel.h"

namespace gfx {

// Pixel memory drawn into in place; stride is the distance between rows in pixels.
// The memory may be a window of a larger pixel plane: its top-left pixel is the plane's
// (x, y), and the plane is planeWidth × planeHeight (0: the memory's own size). Paths are in
// the plane's pixel coordinates and are computed as over the whole plane, so a window drawn
// alone gets exactly the pixels a drawing of the whole plane gives it there.
struct PixelTarget {
    Pixel* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t stride = 0;
    int x = 0;
    int y = 0;
    int planeWidth = 0;
    int planeHeight = 0;

    bool valid() const {
        return pixels != nullptr && width > 0 && height > 0 && stride >= width && x >= 0 &&
               y >= 0 && std::int64_t(x) + width <= fullWidth() &&
               std::int64_t(y) + height <= fullHeight();
    }
    int fullWidth() const { return planeWidth > 0 ? planeWidth : width; }
    int fullHeight() const { return planeHeight > 0 ? planeHeight : height; }
};

// Rows begin..end-1 of a target's plane (counted from its top): the only rows a clipped call
// changes. Each of them gets exactly the pixels of the unclipped call, so bands of one bitmap drawn
// separately, on separate threads, make the picture drawn whole.
struct RowRange {
    int begin = 0;
    int end = std::numeric_limits<int>::max();
};

// A point of a path in pixel space; startsSubpath marks a move-to.
struct PathPoint {
    double x = 0.0;
    double y = 0.0;
    bool startsSubpath = false;
};

// Strokes every segment between consecutive points of each subpath, width `width`, round caps
// and joins, as one shape: a pixel covered by several segments gets the colour once, at the
// largest coverage. A subpath of one point draws nothing; a segment of length zero draws a
// dot. Non-finite points and widths that are not positive draw nothing. Everything is clipped
// to the target (the window, when it is one), and no segment costs more than its area.
// color is premultiplied.
void strokePath(const PixelTarget& target, const PathPoint* points, std::size_t count, double width,
                Pixel color, RowRange rows = {});

}  // namespace gfx
