// An image over a rectangle of a bitmap, read in place: no pixel is copied, so the image is
// valid only while that memory is unchanged and alive (callers draw it at once and drop it).
// Drawing goes into the current context (see pushContext), pixel for pixel.
#pragma once

#include <cstddef>
#include <span>

#include "platform/graphics/Blend.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Pixel.h"

namespace gfx {

struct Image {
    const Pixel* first = nullptr;  // top-left pixel
    int width = 0;
    int height = 0;
    std::ptrdiff_t stride = 0;  // pixels between rows

    bool empty() const { return first == nullptr || width <= 0 || height <= 0; }
    const Pixel* row(int y) const { return first + std::ptrdiff_t(y) * stride; }

    // The part of the bitmap (width × height pixels, rows `stride` pixels apart) inside r,
    // truncated to whole pixels and cut to the bitmap; empty when nothing of r is inside.
    static Image over(const Pixel* bitmap, int width, int height, std::ptrdiff_t stride,
                      const PixelRect& r);
};

// The image's top-left pixel lands on the pixel that the point maps to (rounded), and each
// image pixel is blended onto one pixel: mode at alpha (0 to 1). Clipped to the context.
void drawAtPoint(const Image& image, Point p, BlendMode mode = BlendMode::Normal,
                 float alpha = 1.0f);
// The same as drawAtPoint of each image in turn with its mode, images[k] with modes[k], all at
// alpha 1, composed row by row (see compositeRows); the images have the same size, and nothing
// is drawn when one differs or is empty.
void drawLayersAtPoint(std::span<const Image> images, std::span<const BlendMode> modes, Point p);
// Normal mode, alpha 1, into the rectangle: pixel for pixel when r has the image's size,
// otherwise each pixel of r takes its nearest image pixel.
void drawInRect(const Image& image, const Rect& r);

}  // namespace gfx
