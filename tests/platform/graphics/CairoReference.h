// Cairo as an independent reference for our rasterizer, for the agreement tests and the
// raster benchmark: the same seeded strokes drawn by both, pixels converted between layouts,
// and the figures of how far two pictures agree.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Classes/render/PngWriter.h"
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
    Surface(int width = kWidth, int height = kHeight)
        : w_(width), h_(height), s_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w_, h_)) {}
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
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) row(y)[x] = toCairo(p);
        cairo_surface_mark_dirty(s_);
    }
    std::vector<gfx::Pixel> pixels() const {
        cairo_surface_flush(s_);
        std::vector<gfx::Pixel> out;
        out.reserve(std::size_t(w_) * std::size_t(h_));
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) out.push_back(fromCairo(row(y)[x]));
        return out;
    }

  private:
    int w_, h_;
    cairo_surface_t* s_;
};

struct Agreement {
    double meanAbs[4] = {0, 0, 0, 0};  // alpha, red, green, blue
    double farOff = 0.0;               // share of pixels with a channel off by more than 32

    // The bound every agreement test holds ours to.
    bool withinBound() const {
        bool ok = farOff <= 0.005;
        for (double m : meanAbs) ok = ok && m < 1.0;
        return ok;
    }
};

inline Agreement compare(const std::vector<gfx::Pixel>& a, const std::vector<gfx::Pixel>& b) {
    Agreement g;
    std::size_t far = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        bool isFar = false;
        for (int c = 0; c < 4; ++c) {
            const int d = std::abs(int((a[i] >> (8 * c)) & 0xFF) - int((b[i] >> (8 * c)) & 0xFF));
            g.meanAbs[c] += d;
            isFar = isFar || d > 32;
        }
        far += isFar;
    }
    for (double& m : g.meanAbs) m /= double(a.size());
    g.farOff = double(far) / double(a.size());
    return g;
}

// Both pictures (width × height) and their difference × 8 as PNG files named after `name`
// in $KELVARO_TEST_OUTPUT, when it is set.
inline void writePictures(const std::string& name, const std::vector<gfx::Pixel>& ours,
                          const std::vector<gfx::Pixel>& cairo, int width = kWidth,
                          int height = kHeight) {
    const char* dir = std::getenv("KELVARO_TEST_OUTPUT");
    if (dir == nullptr) return;
    std::filesystem::create_directories(dir);
    std::vector<gfx::Pixel> diff(ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        unsigned ch[3];
        for (int c = 1; c < 4; ++c) {
            const int d =
                std::abs(int((ours[i] >> (8 * c)) & 0xFF) - int((cairo[i] >> (8 * c)) & 0xFF));
            ch[c - 1] = unsigned(std::min(255, d * 8));
        }
        diff[i] = gfx::makePixel(255, ch[0], ch[1], ch[2]);
    }
    std::string error;
    const std::string base = std::string(dir) + "/" + name;
    png::writeFile(base + "-ours.png", ours.data(), width, height, 1, error);
    png::writeFile(base + "-cairo.png", cairo.data(), width, height, 1, error);
    png::writeFile(base + "-difference-x8.png", diff.data(), width, height, 1, error);
}

}  // namespace reference
