// The stroker through a bitmap context in canvas coordinates: coverage at chosen pixels,
// areas that only a correct coverage ramp gives, the union of a path, and hostile input drawn
// into the middle of a larger buffer whose border must stay untouched.
#include "platform/graphics/Rasterizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/graphics/BitmapContext.h"

namespace {

using gfx::Pixel;

// A white picture of w × h pixels inside a border of guard pixels, drawn through contexts
// that see only the picture (rows are w + 2·kGuard pixels apart).
struct Picture {
    static constexpr int kGuard = 4;
    static constexpr Pixel kBorder = 0x5A5A5A5Au;
    int w, h;
    std::vector<Pixel> memory;

    Picture(int width, int height)
        : w(width),
          h(height),
          memory(std::size_t(width + 2 * kGuard) * std::size_t(height + 2 * kGuard), kBorder) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) at(x, y) = gfx::kOpaqueWhite;
    }
    std::size_t stride() const { return std::size_t(w + 2 * kGuard); }
    Pixel& at(int x, int y) {
        return memory[std::size_t(y + kGuard) * stride() + std::size_t(x + kGuard)];
    }
    // Black coverage of a pixel, 0 to 255, read from its red channel.
    int ink(int x, int y) { return 255 - int(gfx::redOf(at(x, y))); }
    double totalInk() {
        double sum = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) sum += ink(x, y) / 255.0;
        return sum;
    }
    bool borderIntact() const {
        for (std::size_t i = 0; i < memory.size(); ++i) {
            const std::size_t x = i % stride(), y = i / stride();
            const bool inside = x >= kGuard && x < std::size_t(w + kGuard) && y >= kGuard &&
                                y < std::size_t(h + kGuard);
            if (!inside && memory[i] != kBorder) return false;
        }
        return true;
    }

    void stroke(const std::vector<gfx::Point>& path, float width, float alpha = 1.0f) {
        gfx::BitmapContext c(&at(0, 0), w, h, stride() * 4);
        c.concatCTM(gfx::makeScale(1.0f, -1.0f));
        c.concatCTM(gfx::makeTranslation(0.0f, -float(h)));
        c.setStrokeColor(gfx::Color::fromRGB(0, 0, 0, alpha));
        c.setLineWidth(width);
        c.moveToPoint(path[0].x, path[0].y);
        for (std::size_t i = 1; i < path.size(); ++i) c.addLineToPoint(path[i].x, path[i].y);
        c.strokePath();
    }
};

TEST(Rasterizer, AxisAlignedEdgesCoverWholeAndHalfPixels) {
    Picture p(40, 40);
    p.stroke({{10, 10}, {30, 10}}, 2);  // covers rows 9 and 10 exactly
    EXPECT_EQ(p.ink(20, 9), 255);
    EXPECT_EQ(p.ink(20, 10), 255);
    EXPECT_EQ(p.ink(20, 8), 0);
    EXPECT_EQ(p.ink(20, 11), 0);
    Picture q(40, 40);
    q.stroke({{10.5f, 5}, {10.5f, 30}}, 2);  // x from 9.5 to 11.5
    EXPECT_NEAR(q.ink(9, 20), 128, 1);
    EXPECT_EQ(q.ink(10, 20), 255);
    EXPECT_NEAR(q.ink(11, 20), 128, 1);
    EXPECT_EQ(q.ink(12, 20), 0);
}

// Painted area, the sum of coverage, against the exact area of the shape.
TEST(Rasterizer, CoveredAreaMatchesTheShape) {
    struct Case {
        const char* what;
        std::vector<gfx::Point> path;
        float width;
        double area;
    };
    const double pi = 3.14159265358979;
    const double diagonal = std::hypot(60.0, 45.0);
    const Case cases[] = {
        {"dot", {{40.3f, 40.6f}, {40.3f, 40.6f}}, 10, pi * 25},
        {"diagonal", {{10, 10}, {70, 55}}, 6, diagonal * 6 + pi * 9},
        {"thin diagonal", {{10, 10}, {70, 55}}, 0.5f, diagonal * 0.5 + pi * 0.0625},
        {"steep", {{30.2f, 5}, {34.7f, 70}}, 3, std::hypot(4.5, 65.0) * 3 + pi * 2.25},
    };
    for (const Case& c : cases) {
        Picture p(80, 80);
        p.stroke(c.path, c.width);
        EXPECT_NEAR(p.totalInk(), c.area, c.area * 0.01) << c.what;
    }
}

TEST(Rasterizer, APathIsPaintedOnceWhereItOverlapsItself) {
    Picture once(60, 60), twice(60, 60);
    once.stroke({{10, 10}, {50, 40}}, 7, 0.5f);
    twice.stroke({{10, 10}, {50, 40}, {10, 10}, {50, 40}}, 7, 0.5f);
    EXPECT_EQ(once.memory, twice.memory);
    EXPECT_NEAR(once.ink(30, 25), 128, 1);
}

TEST(Rasterizer, JoinsAreRound) {
    // A right angle at (30, 30), legs going left and down, width 10: the outside of the join
    // is a quarter disc of radius 5 about the corner, where a miter would fill the square.
    Picture p(60, 60);
    p.stroke({{10, 30}, {30, 30}, {30, 50}}, 10);
    EXPECT_EQ(p.ink(32, 27), 255);  // 3.5 from the corner, inside the disc
    EXPECT_EQ(p.ink(34, 25), 0);    // 6.4 from the corner: inside a miter, outside the disc
    EXPECT_EQ(p.ink(20, 27), 255);
    EXPECT_EQ(p.ink(33, 40), 255);
}

TEST(Rasterizer, HostileInputStaysInsideTheBitmap) {
    const float big = float(std::numeric_limits<std::int32_t>::max());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<gfx::Point> path;
        float width;
        bool paints;
    };
    const Case cases[] = {
        {"zero length", {{20, 20}, {20, 20}}, 5, true},
        {"width 0", {{5, 5}, {30, 30}}, 0, false},
        {"negative width", {{5, 5}, {30, 30}}, -3, false},
        {"NaN width", {{5, 5}, {30, 30}}, nan, false},
        {"infinite width", {{5, 5}, {30, 30}}, inf, false},
        {"NaN point", {{5, 5}, {nan, 30}}, 3, false},
        {"infinite point", {{5, 5}, {inf, 30}}, 3, false},
        {"int limits", {{-big, -big}, {big, big}}, 3, true},
        {"across from outside", {{-big, 20}, {big, 21}}, 4, true},
        {"outside", {{-100, -100}, {-50, -80}}, 20, false},
        {"beside the edge", {{-3, 10}, {-3, 30}}, 5, false},
        {"over the edge", {{-3, 10}, {-3, 30}}, 7, true},
        {"width of a million", {{-400000, 16}, {-399990, 20}}, 1e6f, true},
    };
    for (const Case& c : cases) {
        Picture p(32, 48);
        p.stroke(c.path, c.width);
        EXPECT_TRUE(p.borderIntact()) << c.what;
        EXPECT_EQ(p.totalInk() > 0, c.paints) << c.what;
    }
    Picture huge(32, 48);
    huge.stroke({{-400000, 16}, {-399990, 20}}, 1e6f);
    EXPECT_EQ(huge.totalInk(), 32.0 * 48.0);
}

TEST(Rasterizer, ALongStrokeIsDrawnWhole) {
    std::vector<gfx::Point> path;
    for (int i = 0; i < 100000; ++i) path.push_back({float(i % 300) + 5, float(i / 300) + 20});
    Picture p(320, 480);
    p.stroke(path, 2);
    EXPECT_TRUE(p.borderIntact());
    EXPECT_EQ(p.ink(100, 100), 255);
    EXPECT_EQ(p.ink(100, 400), 0);
}

}  // namespace
