#include "platform/graphics/Blend.h"

#include <cstring>

namespace gfx {

// The kernels work on the 4 bytes of each pixel with plain loops the compiler vectorises;
// byte 0 of a pixel is its alpha.
namespace {

// round(x / 255) for x + 128 < 65536, in the form compilers vectorise as 16-bit lanes
// (a multiply-high by 257); equal to div255.
inline std::uint16_t div255w(unsigned x) {
    const auto t = std::uint16_t(x + 128u);
    return std::uint16_t((std::uint32_t(t) * 257u) >> 16);
}

inline std::uint8_t mul255(unsigned a, unsigned b) {
    return std::uint8_t(div255w(a * b));
}

void scaleRow(std::uint8_t* out, const std::uint8_t* s, std::size_t bytes, unsigned alpha) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = mul255(s[i], alpha);
}

void normalRow(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    for (std::size_t p = 0; p < n; ++p, d += 4, s += 4) {
        const unsigned ia = 255u - s[0];
        for (int k = 0; k < 4; ++k) d[k] = std::uint8_t(s[k] + div255w(d[k] * ia));
    }
}

void multiplyRow(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    for (std::size_t p = 0; p < n; ++p, d += 4, s += 4) {
        const unsigned isa = 255u - s[0], ida = 255u - d[0];
        for (int k = 0; k < 4; ++k)
            d[k] = std::uint8_t(div255w(s[k] * ida + d[k] * isa + s[k] * d[k]));
    }
}

void screenRow(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) d[i] = std::uint8_t(s[i] + d[i] - mul255(s[i], d[i]));
}

// A chunk of source pixels scaled by the drawing alpha goes through this buffer, so that
// the blend kernels see plain source pixels.
constexpr std::size_t kChunk = 256;

// Normal with a, then Multiply with b, then Screen with c, in one pass over every chunk where
// all three are opaque: the canvas's own layers, composed at every change on screen.
void normalMultiplyScreenRows(Pixel* dst, const Pixel* a, const Pixel* b, const Pixel* c,
                              std::size_t n) {
    for (std::size_t done = 0; done < n; done += kChunk) {
        const std::size_t m = n - done < kChunk ? n - done : kChunk;
        Pixel opaque = 0xFFu;
        for (std::size_t i = 0; i < m; ++i) opaque &= a[done + i] & b[done + i] & c[done + i];
        if ((opaque & 0xFFu) != 0xFFu) {
            blendRow(BlendMode::Normal, dst + done, a + done, m, 255);
            blendRow(BlendMode::Multiply, dst + done, b + done, m, 255);
            blendRow(BlendMode::Screen, dst + done, c + done, m, 255);
            continue;
        }
        // All three opaque: Normal copies a, and every byte, alpha included, is then
        // screen(multiply(a, b), c).
        auto* d = reinterpret_cast<std::uint8_t*>(dst + done);
        const auto* pa = reinterpret_cast<const std::uint8_t*>(a + done);
        const auto* pb = reinterpret_cast<const std::uint8_t*>(b + done);
        const auto* pc = reinterpret_cast<const std::uint8_t*>(c + done);
        for (std::size_t i = 0; i < m * 4; ++i) {
            const unsigned x = mul255(pa[i], pb[i]);
            d[i] = std::uint8_t(255u - mul255(255u - x, 255u - pc[i]));
        }
    }
}

}  // namespace

void blendRow(BlendMode mode, Pixel* dst, const Pixel* src, std::size_t n, unsigned alpha) {
    if (alpha == 0 || n == 0) return;
    if (alpha > 255) alpha = 255;
    std::uint8_t scaled[kChunk * 4];
    for (std::size_t done = 0; done < n; done += kChunk) {
        const std::size_t m = n - done < kChunk ? n - done : kChunk;
        auto* d = reinterpret_cast<std::uint8_t*>(dst + done);
        const auto* s = reinterpret_cast<const std::uint8_t*>(src + done);
        if (alpha != 255) {
            scaleRow(scaled, s, m * 4, alpha);
            s = scaled;
        }
        switch (mode) {
            case BlendMode::Normal:
                normalRow(d, s, m);
                break;
            case BlendMode::Multiply:
                multiplyRow(d, s, m);
                break;
            case BlendMode::Screen:
                screenRow(d, s, m * 4);
                break;
        }
    }
}

void compositeRows(Pixel* dst, std::span<const Pixel* const> sources,
                   std::span<const BlendMode> modes, std::size_t n) {
    const std::size_t count = sources.size() < modes.size() ? sources.size() : modes.size();
    if (count == 3 && modes[0] == BlendMode::Normal && modes[1] == BlendMode::Multiply &&
        modes[2] == BlendMode::Screen) {
        normalMultiplyScreenRows(dst, sources[0], sources[1], sources[2], n);
        return;
    }
    for (std::size_t k = 0; k < count; ++k) blendRow(modes[k], dst, sources[k], n, 255);
}

void coverRow(Pixel* dst, const std::uint8_t* coverage, std::size_t n, Pixel color) {
    std::uint8_t c[4];
    std::memcpy(c, &color, 4);
    auto* d = reinterpret_cast<std::uint8_t*>(dst);
    for (std::size_t p = 0; p < n; ++p, d += 4) {
        const unsigned cov = coverage[p];
        std::uint8_t s[4];
        for (int k = 0; k < 4; ++k) s[k] = mul255(c[k], cov);
        const unsigned ia = 255u - s[0];
        for (int k = 0; k < 4; ++k) d[k] = std::uint8_t(s[k] + div255w(d[k] * ia));
    }
}

Pixel blendPixel(BlendMode mode, Pixel dst, Pixel src, unsigned alpha) {
    blendRow(mode, &dst, &src, 1, alpha);
    return dst;
}

}  // namespace gfx
