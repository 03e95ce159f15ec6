// Row kernels of the compositing arithmetic, on premultiplied canvas pixels, exact in 8 bits:
// every product of two channels is divided by 255 with rounding (div255), so a colour laid at
// full coverage and full alpha gives exactly that colour, white is exactly neutral for
// Multiply and black for Screen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/graphics/Pixel.h"

namespace gfx {

// Numbered as the drawing calls number them.
enum class BlendMode { Normal = 0, Multiply = 1, Screen = 2 };

// dst[i] = blend(src[i] scaled by alpha / 255, dst[i]) for i < n; alpha 0..255.
//   Normal:   s + d·(1 − αs)
//   Multiply: s·(1 − αd) + d·(1 − αs) + s·d
//   Screen:   s + d − s·d
void blendRow(BlendMode mode, Pixel* dst, const Pixel* src, std::size_t n, unsigned alpha);

// The same as blendRow Normal with a, then Multiply with b, then Screen with c, all at full
// alpha, in one pass.
void blendRowsNormalMultiplyScreen(Pixel* dst, const Pixel* a, const Pixel* b, const Pixel* c,
                                   std::size_t n);

// dst[i] = colour·coverage[i]/255 over dst[i] (Normal), colour premultiplied.
void coverRow(Pixel* dst, const std::uint8_t* coverage, std::size_t n, Pixel color);

// One pixel of each, for tests and for callers with single pixels.
Pixel blendPixel(BlendMode mode, Pixel dst, Pixel src, unsigned alpha);

}  // namespace gfx
