// The compositing arithmetic: exact where exactness is promised (neutral colours, opaque
// copies, no drift), everywhere else within the rounding of its two 8-bit steps (the source
// scaled by the drawing alpha, then blended) of the real-valued formulas.
#include "platform/graphics/Blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using gfx::BlendMode;
using gfx::Pixel;

// Premultiplied means that no colour exceeds the alpha, hence the draw from 0 to a. The three
// colours are drawn in separate declarators, which run in order; as arguments of one call their
// order would be left to the compiler, and a seed could give different pixels.
Pixel randomPremultiplied(std::mt19937& rng) {
    const unsigned a = rng() % 256;
    const auto ch = [&] { return a == 0 ? 0u : unsigned(rng() % (a + 1)); };
    const unsigned r = ch(), g = ch(), b = ch();
    return gfx::makePixel(a, r, g, b);
}

// Channel 0 is the lowest byte, the alpha, and 1 to 3 are the bytes above it.
double channel(Pixel p, int c) {
    return double((p >> (8 * c)) & 0xFF) / 255.0;
}

// The formulas over reals, channel c (0 alpha, 1-3 colour), premultiplied values in [0, 1].
double exact(BlendMode mode, Pixel dst, Pixel src, double alpha, int c) {
    // The drawing alpha scales the source's colour and its alpha alike, so the source stays
    // premultiplied.
    const double s = channel(src, c) * alpha, d = channel(dst, c);
    const double sa = channel(src, 0) * alpha, da = channel(dst, 0);
    switch (mode) {
        case BlendMode::Normal:
            return s + d * (1 - sa);
        case BlendMode::Multiply:
            // For the alpha channel s is sa and d is da, and the sum comes to sa + da - sa * da,
            // the same as in the other two modes. One formula per mode thus serves all four
            // channels.
            return s * (1 - da) + d * (1 - sa) + s * d;
        case BlendMode::Screen:
            return s + d - s * d;
    }
    return 0;
}

TEST(Div255, IsRoundedDivisionOverTheWholeProductRange) {
    // (2x + 255) / 510 is x / 255 + 1/2 rounded down, in whole numbers: 127 gives 509 / 510 = 0
    // and 128 gives 511 / 510 = 1. The range runs to 65407, past 255 * 255 = 65025, the largest
    // product of two channels.
    for (unsigned x = 0; x <= 65535 - 128; ++x) ASSERT_EQ(gfx::div255(x), (2 * x + 255) / 510) << x;
}

TEST(Blend, EveryModeIsWithinRoundingOfItsFormula) {
    std::mt19937 rng(5);
    for (BlendMode mode : {BlendMode::Normal, BlendMode::Multiply, BlendMode::Screen}) {
        for (int i = 0; i < 20000; ++i) {
            const Pixel d = randomPremultiplied(rng), s = randomPremultiplied(rng);
            // Every third pair is drawn at full alpha, so the tighter bound below gets a good
            // share of the samples.
            const unsigned alpha = i % 3 == 0 ? 255 : rng() % 256;
            const Pixel out = gfx::blendPixel(mode, d, s, alpha);
            for (int c = 0; c < 4; ++c) {
                const double want = exact(mode, d, s, alpha / 255.0, c) * 255.0;
                // At full alpha only the blend itself rounds, by half a step at most, and 0.01
                // allows for floating point. Below that, the scaling of the source adds an error
                // of its own.
                ASSERT_NEAR(double((out >> (8 * c)) & 0xFF), want, alpha == 255 ? 0.51 : 1.5)
                    << int(mode) << " dst " << std::hex << d << " src " << s << " alpha "
                    << std::dec << alpha << " channel " << c;
            }
        }
    }
}

TEST(Blend, NeutralColoursAndOpaqueSourcesAreExact) {
    std::mt19937 rng(6);
    for (int i = 0; i < 5000; ++i) {
        const Pixel p = randomPremultiplied(rng);
        // Raising the alpha to 255 keeps the pixel validly premultiplied, whatever its colours
        // are.
        const Pixel opaque = p | 0xFFu;
        // With s, sa and da all 1 the formula leaves just d. The destination has to be opaque:
        // over a translucent one the term s * (1 - da) would add white.
        EXPECT_EQ(gfx::blendPixel(BlendMode::Multiply, opaque, gfx::kOpaqueWhite, 255), opaque);
        EXPECT_EQ(gfx::blendPixel(BlendMode::Multiply, gfx::kOpaqueWhite, opaque, 255), opaque);
        EXPECT_EQ(gfx::blendPixel(BlendMode::Screen, p, gfx::kTransparent, 255), p);
        EXPECT_EQ(gfx::blendPixel(BlendMode::Screen, gfx::kOpaqueBlack, opaque, 255), opaque);
        EXPECT_EQ(gfx::blendPixel(BlendMode::Normal, p, opaque, 255), opaque);
        EXPECT_EQ(gfx::blendPixel(BlendMode::Normal, p, gfx::kTransparent, 255), p);
        EXPECT_EQ(gfx::blendPixel(BlendMode::Normal, p, opaque, 0), p);
        // The same colour laid twice at full coverage stays that colour.
        const Pixel once = gfx::blendPixel(BlendMode::Normal, p, opaque, 255);
        EXPECT_EQ(gfx::blendPixel(BlendMode::Normal, once, opaque, 255), once);
    }
}

// Normal, Multiply, Screen is the canvas's fused path; the other lists take the general one.
TEST(Blend, CompositedRowsEqualTheBlendsOneAfterAnother) {
    const std::vector<std::vector<BlendMode>> lists = {
        {BlendMode::Normal, BlendMode::Multiply, BlendMode::Screen},
        {BlendMode::Screen, BlendMode::Normal, BlendMode::Multiply},
        {BlendMode::Multiply, BlendMode::Multiply},
    };
    std::mt19937 rng(8);
    for (const std::vector<BlendMode>& modes : lists) {
        for (bool opaque : {true, false}) {
            const std::size_t n = 700;  // several chunks and a partial one
            std::vector<std::vector<Pixel>> sources(modes.size(), std::vector<Pixel>(n));
            std::vector<Pixel> fused(n), steps(n);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::vector<Pixel>& s : sources) {
                    s[i] = randomPremultiplied(rng);
                    // In the second run pixels 7, 307 and 607 of each source keep their random
                    // alpha, so a few translucent pixels sit among opaque ones. The destination is
                    // random in both runs.
                    if (opaque || i % 300 != 7) s[i] |= 0xFF;
                }
                steps[i] = fused[i] = randomPremultiplied(rng);
            }
            // These point into sources, which must not be resized while rows is in use.
            std::vector<const Pixel*> rows;
            for (const std::vector<Pixel>& s : sources) rows.push_back(s.data());
            gfx::compositeRows(fused.data(), rows, modes, n);
            // The reference result: modes[0] is laid first, and each blend has the previous result
            // as its destination.
            for (std::size_t k = 0; k < modes.size(); ++k)
                gfx::blendRow(modes[k], steps.data(), sources[k].data(), n, 255);
            EXPECT_EQ(fused, steps) << modes.size() << " modes, first " << int(modes[0])
                                    << (opaque ? ", opaque" : ", with translucent pixels");
        }
    }
}

TEST(Blend, CoverageScalesTheColour) {
    const Pixel red = gfx::makePixel(255, 255, 0, 0);
    const std::vector<std::uint8_t> coverage = {0, 255, 128};
    std::vector<Pixel> row(3, gfx::kOpaqueWhite);
    gfx::coverRow(row.data(), coverage.data(), 3, red);
    EXPECT_EQ(row[0], gfx::kOpaqueWhite);
    EXPECT_EQ(row[1], red);
    // Half coverage of red over white: red is 128 + 127 = 255, while green and blue keep 255 * 127
    // / 255 = 127.
    EXPECT_EQ(row[2], gfx::makePixel(255, 255, 127, 127));
}

}  // namespace
