// Our rasterizer against Cairo on seeded random strokes over white: faults that no single
// chosen pixel shows (a coverage ramp off by a fraction, a cap or a join a pixel too wide, a
// union painted twice) move these figures. On failure the two pictures and their difference
// are written as PNG files into $KELVARO_TEST_OUTPUT.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/graphics/CairoReference.h"

namespace {

using reference::kHeight;
using reference::kWidth;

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

    const reference::Agreement g = reference::compare(ours, cairo);
    std::printf("%s: mean |diff| A %.3f R %.3f G %.3f B %.3f, off by > 32: %.3f %%\n", c.name,
                g.meanAbs[0], g.meanAbs[1], g.meanAbs[2], g.meanAbs[3], 100.0 * g.farOff);
    const bool ok = g.withinBound();
    EXPECT_TRUE(ok);
    if (!ok) reference::writePictures(std::string("cairo-agreement-") + c.name, ours, cairo);
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, CairoAgreement,
    ::testing::Values(Case{"finger", 7, 150, 20, reference::Shape::Finger},
                      Case{"canvas_wide", 11, 25, 20, reference::Shape::CanvasWide},
                      Case{"short_lines", 13, 300, 2, reference::Shape::Finger}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
