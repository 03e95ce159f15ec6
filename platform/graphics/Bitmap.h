// Owned pixel memory for the canvas bitmaps, and the whole-bitmap passes done on it.
// A PixelArray is freed by its owner going out of scope; views over it (contexts, images)
// never own it and must not outlive it.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/graphics/Pixel.h"

namespace gfx {

using PixelArray = std::unique_ptr<Pixel[]>;

// count pixels, not initialised. Throws std::bad_alloc when the memory cannot be had.
PixelArray allocatePixels(std::size_t count);

void fillPixels(Pixel* pixels, std::size_t count, Pixel value);
void copyPixels(Pixel* dst, const Pixel* src, std::size_t count);

}  // namespace gfx
