/*
 * Allocates, fills and copies runs of pixels, counted in pixels rather than bytes.
 */
#include "platform/graphics/Bitmap.h"

#include <algorithm>
#include <cstring>

namespace gfx {

PixelArray allocatePixels(std::size_t count) {
    return PixelArray(new Pixel[count]);
}

void fillPixels(Pixel* pixels, std::size_t count, Pixel value) {
    std::fill(pixels, pixels + count, value);
}

void copyPixels(Pixel* dst, const Pixel* src, std::size_t count) {
    // memmove allows the two ranges to overlap.
    if (dst != src) std::memmove(dst, src, count * sizeof(Pixel));
}

}  // namespace gfx
