// The renderer's layers at 2, 3 and 4 pixels a point against Cairo drawing the same seeded
// random history through a scale: the agreement our rasterizer has with Cairo at one pixel a
// point holds at every scale, so points and widths are scaled as Cairo scales them. On failure
// the pictures and their difference are written into $KELVARO_TEST_OUTPUT.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Classes/render/StrokeRenderer.h"
#include "platform/graphics/Bitmap.h"
#include "tests/Classes/render/CairoStroke.h"
#include "tests/Classes/render/RandomHistory.h"
#include "tests/platform/graphics/CairoReference.h"

namespace {

// The strokes of one layer, in key order, through the scale.
void drawLayerInCairo(cairo_t* cr, const StrokesHistory& history, int layer, int scale) {
    cairo_scale(cr, scale, scale);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (const auto& [key, s] : history)
        if (s.layer == layer) reference::drawStrokeRecord(cr, s);
}

class ScaledCairoAgreement : public ::testing::TestWithParam<int> {};

TEST_P(ScaledCairoAgreement, EveryLayerAgreesWithCairoAtTheScale) {
    const int scale = GetParam();
    const StrokesHistory history = testsupport::randomHistory(29, 200);
    const StrokeRenderer renderer(StrokePicture::kWidth, StrokePicture::kHeight, float(scale));
    const std::size_t n = renderer.pixelCount();
    std::array<gfx::PixelArray, 3> layers{gfx::allocatePixels(n), gfx::allocatePixels(n),
                                          gfx::allocatePixels(n)};
    renderer.redraw(history, {layers[0].get(), layers[1].get(), layers[2].get()});
    for (int layer = 0; layer < 3; ++layer) {
        SCOPED_TRACE(layer);
        reference::Surface surface(renderer.width(), renderer.height());
        surface.fill(kLayerStyles[std::size_t(layer)].background);
        cairo_t* cr = cairo_create(surface.get());
        drawLayerInCairo(cr, history, layer, scale);
        cairo_destroy(cr);
        const std::vector<gfx::Pixel> cairo = surface.pixels();
        const std::vector<gfx::Pixel> ours(layers[std::size_t(layer)].get(),
                                           layers[std::size_t(layer)].get() + n);
        ASSERT_NE(ours, std::vector<gfx::Pixel>(n, kLayerStyles[std::size_t(layer)].background));

        const reference::Agreement g = reference::compare(ours, cairo);
        std::printf(
            "scale %d, layer %d: mean |diff| A %.3f R %.3f G %.3f B %.3f, off by > 32: "
            "%.3f %%\n",
            scale, layer, g.meanAbs[0], g.meanAbs[1], g.meanAbs[2], g.meanAbs[3], 100.0 * g.farOff);
        EXPECT_TRUE(g.withinBound());
        if (!g.withinBound())
            reference::writePictures(
                "scaled-agreement-" + std::to_string(scale) + "-layer-" + std::to_string(layer),
                ours, cairo, renderer.width(), renderer.height());
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledCairoAgreement, ::testing::Values(2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "scale" + std::to_string(info.param);
                         });

}  // namespace
