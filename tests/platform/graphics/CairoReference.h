// Cairo as an independent reference for our rasterizer, for the agreement test and the
// raster benchmark: the same seeded strokes drawn by both, pixels converted between layouts.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Pixel.h"

namespace reference {

constexpr int kWidth = 320;
constexpr int kHeight = 480;

struct Stroke {
    std::vector<float> xs, ys;  // canvas coordinates
    float width = 1.0f;
    float red = 0.0f, green = 0.0f, blue = 0.0f, alpha = 1.0f;
};

enum class Shape { Finger, CanvasWide };

// count strokes of `points` points, widths 1 to 25, alphas 64/255 to 1. A finger stroke moves
// at most 8 pixels a step; a canvas-wide one jumps anywhere on the canvas. Only raw generator
// output is used, so the set is the same with every standard library.
inline std::vector<Stroke> randomStrokes(std::uint32_t seed, int count, int points, Shape shape) {
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return int(rng() % std::uint32_t(n)); };
    std::vector<Stroke> out(std::size_t(count), Stroke{});
    for (Stroke& s : out) {
        s.width = float(1 + pick(25));
        s.red = float(pick(256)) / 255.0f;
        s.green = float(pick(256)) / 255.0f;
        s.blue = float(pick(256)) / 255.0f;
        s.alpha = float(64 + pick(192)) / 255.0f;
        int x = pick(kWidth), y = pick(kHeight);
        for (int p = 0; p < points; ++p) {
            if (shape == Shape::Finger) {
                x += pick(17) - 8, y += pick(17) - 8;
            } else {
                x = pick(kWidth), y = pick(kHeight);
            }
            s.xs.push_back(float(x));
            s.ys.push_back(float(y));
        }
    }
    return out;
}

// Ours, through a context over canvas memory with the canvas's y-flipping transform.
inline void drawOurs(gfx::Pixel* pixels, const Stroke& s) {
    gfx::BitmapContext c(pixels, kWidth, kHeight, kWidth * 4);
    c.concatCTM(gfx::makeScale(1.0f, -1.0f));
    c.concatCTM(gfx::makeTranslation(0.0f, -float(kHeight)));
    c.setStrokeColor(gfx::Color::fromRGB(s.red, s.green, s.blue, s.alpha));
    c.setLineWidth(s.width);
    c.moveToPoint(s.xs[0], s.ys[0]);
    for (std::size_t i = 1; i < s.xs.size(); ++i) c.addLineToPoint(s.xs[i], s.ys[i]);
    c.strokePath();
}

inline void drawCairo(cairo_t* cr, const Stroke& s) {
    cairo_set_source_rgba(cr, s.red, s.green, s.blue, s.alpha);
    cairo_set_line_width(cr, s.width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, s.xs[0], s.ys[0]);
    for (std::size_t i = 1; i < s.xs.size(); ++i) cairo_line_to(cr, s.xs[i], s.ys[i]);
    cairo_stroke(cr);
}

// Cairo's ARGB32 word (alpha in bits 24-31) is the byte reverse of our pixel word.
inline gfx::Pixel fromCairo(std::uint32_t w) {
    return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
}
inline std::uint32_t toCairo(gfx::Pixel p) {
    return fromCairo(p);
}

// An image surface whose pixels are our pixels converted; the surface owns its memory.
class Surface {
  public:
    Surface() : s_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight)) {}
    ~Surface() { cairo_surface_destroy(s_); }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    cairo_surface_t* get() const { return s_; }
    std::uint32_t* row(int y) const {
        return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s_) +
                                                y * cairo_image_surface_get_stride(s_));
    }
    void fill(gfx::Pixel p) {
        cairo_surface_flush(s_);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) row(y)[x] = toCairo(p);
        cairo_surface_mark_dirty(s_);
    }
    std::vector<gfx::Pixel> pixels() const {
        cairo_surface_flush(s_);
        std::vector<gfx::Pixel> out;
        out.reserve(std::size_t(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) out.push_back(fromCairo(row(y)[x]));
        return out;
    }

  private:
    cairo_surface_t* s_;
};

}  // namespace reference
