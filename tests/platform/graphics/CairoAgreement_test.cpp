// Our rasterizer against Cairo on seeded random strokes over white: faults that no single
// chosen pixel shows (a coverage ramp off by a fraction, a cap or a join a pixel too wide, a
// union painted twice) move these figures. On failure the two pictures and their difference
// are written as PNG files into $KELVARO_TEST_OUTPUT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Classes/render/PngWriter.h"
#include "tests/platform/graphics/CairoReference.h"

namespace {

using reference::kHeight;
using reference::kWidth;

struct Agreement {
    double meanAbs[4] = {0, 0, 0, 0};  // alpha, red, green, blue
    double farOff = 0.0;               // share of pixels with a channel off by more than 32
};

Agreement compare(const std::vector<gfx::Pixel>& a, const std::vector<gfx::Pixel>& b) {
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

void writePictures(const std::string& name, const std::vector<gfx::Pixel>& ours,
                   const std::vector<gfx::Pixel>& cairo) {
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
    png::writeFile(base + "-ours.png", ours.data(), kWidth, kHeight, 1, error);
    png::writeFile(base + "-cairo.png", cairo.data(), kWidth, kHeight, 1, error);
    png::writeFile(base + "-difference-x8.png", diff.data(), kWidth, kHeight, 1, error);
}

struct Case {
    const char* name;
    std::uint32_t seed;
    int strokes;
    int points;
    reference::Shape shape;
};

class CairoAgreement : public ::testing::TestWithParam<Case> {};

TEST_P(CairoAgreement, RandomStrokesAgreeWithCairo) {
    const Case& c = GetParam();
    const auto strokes = reference::randomStrokes(c.seed, c.strokes, c.points, c.shape);
    std::vector<gfx::Pixel> ours(std::size_t(kWidth) * kHeight, gfx::kOpaqueWhite);
    for (const auto& s : strokes) reference::drawOurs(ours.data(), s);
    reference::Surface surface;
    surface.fill(gfx::kOpaqueWhite);
    cairo_t* cr = cairo_create(surface.get());
    for (const auto& s : strokes) reference::drawCairo(cr, s);
    cairo_destroy(cr);
    const std::vector<gfx::Pixel> cairo = surface.pixels();

    const Agreement g = compare(ours, cairo);
    std::printf("%s: mean |diff| A %.3f R %.3f G %.3f B %.3f, off by > 32: %.3f %%\n", c.name,
                g.meanAbs[0], g.meanAbs[1], g.meanAbs[2], g.meanAbs[3], 100.0 * g.farOff);
    bool ok = g.farOff <= 0.005;
    for (double m : g.meanAbs) ok = ok && m < 1.0;
    EXPECT_TRUE(ok);
    if (!ok) writePictures(std::string("cairo-agreement-") + c.name, ours, cairo);
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, CairoAgreement,
    ::testing::Values(Case{"finger", 7, 150, 20, reference::Shape::Finger},
                      Case{"canvas_wide", 11, 25, 20, reference::Shape::CanvasWide},
                      Case{"short_lines", 13, 300, 2, reference::Shape::Finger}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
