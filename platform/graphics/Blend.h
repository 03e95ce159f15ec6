// Row kernels of the compositing arithmetic, on premultiplied canvas pixels, exact in 8 bits:
// every product of two channels is divided by 255 with rounding (div255), so a colour laid at
// full coverage and full alpha gives exactly that colour, white is exactly neutral for
// Multiply and black for Screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/graphics/Pixel.h"

namespace gfx {

// Numbered as the drawing calls number them.
enum class BlendMode { Normal = 0, Multiply = 1, Screen = 2 };

// dst[i] = blend(src[i] scaled by alpha / 255, dst[i]) for i < n; alpha 0..255.
//   Normal:   s + d·(1 − αs)
//   Multiply: s·(1 − αd) + d·(1 − αs) + s·d
//   Screen:   s + d − s·d
void blendRow(BlendMode mode, Pixel* dst, const Pixel* src, std::size_t n, unsigned alpha);

// The same as blendRow of each source row in turn with its mode, sources[k] with modes[k], all
// at full alpha; every source row has n pixels, and sources and modes have the same size.
// Normal, Multiply, Screen over three rows is one pass where the rows are opaque.
void compositeRows(Pixel* dst, std::span<const Pixel* const> sources,
                   std::span<const BlendMode> modes, std::size_t n);

// dst[i] = colour·coverage[i]/255 over dst[i] (Normal), colour premultiplied.
void coverRow(Pixel* dst, const std::uint8_t* coverage, std::size_t n, Pixel color);

// One pixel of each, for tests and for callers with single pixels.
Pixel blendPixel(BlendMode mode, Pixel dst, Pixel src, unsigned alpha);

}  // namespace gfx
