// The canvas pixel: 4 bytes in memory order alpha, red, green, blue, colour premultiplied by
// alpha. Read as a little-endian 32-bit word, alpha is in bits 0-7 and blue in bits 24-31.
// Every reader and writer of channels goes through these helpers.
#pragma once

#include <bit>
#include <cstdint>

namespace gfx {

static_assert(std::endian::native == std::endian::little,
              "canvas pixels are read as little-endian words");

using Pixel = std::uint32_t;

inline constexpr Pixel kTransparent = 0x00000000u;
inline constexpr Pixel kOpaqueWhite = 0xFFFFFFFFu;
inline constexpr Pixel kOpaqueBlack = 0x000000FFu;

constexpr Pixel makePixel(unsigned a, unsigned r, unsigned g, unsigned b) {
    return Pixel(a & 0xFFu) | Pixel(r & 0xFFu) << 8 | Pixel(g & 0xFFu) << 16 |
           Pixel(b & 0xFFu) << 24;
}
constexpr unsigned alphaOf(Pixel p) {
    return p & 0xFFu;
}
constexpr unsigned redOf(Pixel p) {
    return (p >> 8) & 0xFFu;
}
constexpr unsigned greenOf(Pixel p) {
    return (p >> 16) & 0xFFu;
}
constexpr unsigned blueOf(Pixel p) {
    return p >> 24;
}

// round(x / 255) for 0 <= x <= 65535, exactly.
constexpr unsigned div255(unsigned x) {
    x += 128u;
    return (x + (x >> 8)) >> 8;
}

// The premultiplied pixel of a straight colour given as bytes.
constexpr Pixel premultiplied(unsigned a, unsigned r, unsigned g, unsigned b) {
    return makePixel(a, div255(r * a), div255(g * a), div255(b * a));
}

}  // namespace gfx
