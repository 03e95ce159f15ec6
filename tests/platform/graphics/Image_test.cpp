// Images over bitmap rectangles, drawn through the current context: read in place, placed
// pixel for pixel in canvas coordinates, cut at every edge.
#include "platform/graphics/Image.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/graphics/BitmapContext.h"

namespace {

using gfx::Pixel;

// Width and height differ, so an index built with the wrong one lands on another pixel.
constexpr int W = 8, H = 6;

// The red of a pixel is its own index, y * W + x, so a drawn pixel tells where it was read: (3, 2)
// holds 19.
std::vector<Pixel> numbered() {
    std::vector<Pixel> b(W * H);
    for (int i = 0; i < W * H; ++i) b[std::size_t(i)] = gfx::makePixel(255, unsigned(i), 0, 0);
    return b;
}

// A context over dst drawing in canvas coordinates (origin top-left, y downward).
struct CanvasContext {
    // Draws straight into the memory of dst, so the vector must outlive the context and must not
    // be resized meanwhile.
    gfx::BitmapContext context;
    explicit CanvasContext(std::vector<Pixel>& dst) : context(dst.data(), W, H, W * 4) {
        context.concatCTM(gfx::makeScale(1.0f, -1.0f));
        context.concatCTM(gfx::makeTranslation(0.0f, -float(H)));
    }
};

TEST(Image, ReadsTheBitmapInPlace) {
    const std::vector<Pixel> b = numbered();
    // The fourth argument is the row length in pixels, whereas BitmapContext takes its row length
    // in bytes, W * 4.
    const gfx::Image image = gfx::Image::over(b.data(), W, H, W, {3, 2, 4, 3});
    EXPECT_EQ(image.width, 4);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.first, b.data() + 2 * W + 3);
    // The next row is a whole bitmap row further on, index 19 + 8 = 27, and not the image's width
    // of 4.
    EXPECT_EQ(image.row(1), b.data() + 3 * W + 3);
}

TEST(Image, RectanglesReachingPastTheBitmapAreCut) {
    const std::vector<Pixel> b = numbered();
    // Columns -2 to 1 and rows -1 to 1 are asked for, and only columns 0 and 1 of rows 0 and 1
    // exist. The image then starts at the bitmap's first pixel.
    const gfx::Image left = gfx::Image::over(b.data(), W, H, W, {-2, -1, 4, 3});
    EXPECT_EQ(left.first, b.data());
    EXPECT_EQ(left.width, 2);
    EXPECT_EQ(left.height, 2);
    EXPECT_TRUE(gfx::Image::over(b.data(), W, H, W, {6, 4, 10, 10}).width == 2);
    // Starting at the right edge, having no width and having no bitmap all give an empty image.
    EXPECT_TRUE(gfx::Image::over(b.data(), W, H, W, {W, 0, 3, 3}).empty());
    EXPECT_TRUE(gfx::Image::over(b.data(), W, H, W, {0, 0, 0, 3}).empty());
    EXPECT_TRUE(gfx::Image::over(nullptr, W, H, W, {0, 0, 3, 3}).empty());
}

TEST(Image, DrawsAtThePointInCanvasCoordinates) {
    const std::vector<Pixel> src = numbered();
    std::vector<Pixel> dst(W * H, gfx::kOpaqueWhite);
    CanvasContext c(dst);
    // The drawing functions take no context argument and use the current one, so it has to be set
    // before they are called.
    const gfx::ScopedCurrentContext current(c.context);
    // The 2 by 2 image covers columns 5 and 6 of rows 3 and 4. The two white pixels checked below
    // are its neighbours on the left and underneath.
    gfx::drawAtPoint(gfx::Image::over(src.data(), W, H, W, {1, 1, 2, 2}), {5, 3});
    EXPECT_EQ(dst[3 * W + 5], src[1 * W + 1]);
    EXPECT_EQ(dst[4 * W + 6], src[2 * W + 2]);
    EXPECT_EQ(dst[3 * W + 4], gfx::kOpaqueWhite);
    EXPECT_EQ(dst[5 * W + 5], gfx::kOpaqueWhite);
    // Partly outside: only what lands inside is drawn.
    gfx::drawAtPoint(gfx::Image::over(src.data(), W, H, W, {0, 0, 4, 4}), {6, -2});
    // Of the 4 by 4 image at (6, -2), the upper two rows and the right two columns fall outside,
    // so the canvas corner (6, 0) shows source pixel (0, 2).
    EXPECT_EQ(dst[0 * W + 6], src[2 * W + 0]);
    EXPECT_EQ(dst[1 * W + 7], src[3 * W + 1]);
}

TEST(Image, BlendsAtTheDrawingAlpha) {
    std::vector<Pixel> src(W * H, gfx::kOpaqueBlack), dst(W * H, gfx::kOpaqueWhite);
    CanvasContext c(dst);
    const gfx::ScopedCurrentContext current(c.context);
    const gfx::Image all = gfx::Image::over(src.data(), W, H, W, {0, 0, W, H});
    gfx::drawAtPoint(all, {0, 0}, gfx::BlendMode::Normal, 128 / 255.0f);
    // Black at 128/255 leaves 127/255 of the white, which is 127, and the alpha adds up to 128 +
    // 127 = 255.
    EXPECT_EQ(dst[0], gfx::makePixel(255, 127, 127, 127));
    gfx::drawAtPoint(all, {0, 0}, gfx::BlendMode::Screen, 1.0f);
    // Black is neutral for Screen, so the grey stays; Multiply then takes it to black.
    EXPECT_EQ(dst[0], gfx::makePixel(255, 127, 127, 127));
    gfx::drawAtPoint(all, {0, 0}, gfx::BlendMode::Multiply, 1.0f);
    EXPECT_EQ(dst[0], gfx::kOpaqueBlack);
}

// More layers than are composed in one pass, and a partial placement: the same pixels as each
// image drawn in turn.
TEST(Image, LayersAreEachImageDrawnInTurn) {
    const gfx::BlendMode cycle[] = {gfx::BlendMode::Normal, gfx::BlendMode::Multiply,
                                    gfx::BlendMode::Screen};
    std::vector<std::vector<Pixel>> bitmaps;
    std::vector<gfx::Image> images;
    std::vector<gfx::BlendMode> modes;
    for (unsigned k = 0; k < 11; ++k) {
        bitmaps.emplace_back(W * H);
        // Alpha runs from 128 to 255 and the colours stay below 128, so the pixels are
        // premultiplied and mostly translucent. A layer laid in the wrong order can then show in
        // the result.
        for (int i = 0; i < W * H; ++i)
            bitmaps.back()[std::size_t(i)] =
                gfx::makePixel(128 + (k * 37 + unsigned(i)) % 128, (k * 53 + unsigned(i) * 7) % 128,
                               (k * 11) % 128, unsigned(i) % 128);
    }
    for (unsigned k = 0; k < 11; ++k) {
        // An image is only a view into its bitmap, which has to stay alive until the drawing is
        // done.
        images.push_back(gfx::Image::over(bitmaps[k].data(), W, H, W, {1, 1, 5, 4}));
        modes.push_back(cycle[k % 3]);
    }
    std::vector<Pixel> layered(W * H, gfx::kOpaqueWhite), inTurn = layered;
    {
        CanvasContext c(layered);
        const gfx::ScopedCurrentContext current(c.context);
        // The 5 by 4 images placed at (4, 3) are cut on the right and at the bottom to 4 columns
        // and 3 rows.
        gfx::drawLayersAtPoint(images, modes, {4, 3});
    }
    {
        CanvasContext c(inTurn);
        const gfx::ScopedCurrentContext current(c.context);
        for (std::size_t k = 0; k < images.size(); ++k)
            gfx::drawAtPoint(images[k], {4, 3}, modes[k]);
    }
    EXPECT_EQ(layered, inTurn);
    // Without this check the test would also pass if neither way drew anything.
    EXPECT_NE(layered, std::vector<Pixel>(W * H, gfx::kOpaqueWhite));
}

TEST(Image, NothingIsDrawnWithoutACurrentContext) {
    const std::vector<Pixel> src = numbered();
    std::vector<Pixel> dst(W * H, gfx::kOpaqueWhite);
    {
        CanvasContext c(dst);
        gfx::pushContext(c.context);
    }  // destroyed while current: it leaves the stack
    EXPECT_EQ(gfx::currentContext(), nullptr);
    // With an empty stack both calls must return without touching dst, which is still alive here.
    gfx::drawAtPoint(gfx::Image::over(src.data(), W, H, W, {0, 0, W, H}), {0, 0});
    gfx::fillRect({0, 0, W, H}, gfx::Color::fromRGB(0, 0, 0));
    EXPECT_EQ(dst, std::vector<Pixel>(W * H, gfx::kOpaqueWhite));
}

TEST(Image, ContextsStack) {
    std::vector<Pixel> a(W * H, gfx::kOpaqueWhite), b(W * H, gfx::kOpaqueWhite);
    CanvasContext ca(a), cb(b);
    gfx::pushContext(ca.context);
    gfx::pushContext(cb.context);
    EXPECT_EQ(gfx::currentContext(), &cb.context);
    gfx::popContext();
    EXPECT_EQ(gfx::currentContext(), &ca.context);
    // Goes to ca alone, since cb has been popped. It fills columns and rows 1 and 2, so (3, 3) is
    // the first pixel diagonally outside.
    gfx::fillRect({1, 1, 2, 2}, gfx::Color::fromRGB(0, 0, 0));
    gfx::popContext();
    gfx::popContext();  // popping an empty stack does nothing
    EXPECT_EQ(gfx::currentContext(), nullptr);
    EXPECT_EQ(a[1 * W + 1], gfx::kOpaqueBlack);
    EXPECT_EQ(a[2 * W + 2], gfx::kOpaqueBlack);
    EXPECT_EQ(a[3 * W + 3], gfx::kOpaqueWhite);
    EXPECT_EQ(b, std::vector<Pixel>(W * H, gfx::kOpaqueWhite));
}

TEST(Image, DrawInRectScalesByNearestPixel) {
    const std::vector<Pixel> src = numbered();
    std::vector<Pixel> dst(W * H, gfx::kOpaqueWhite);
    CanvasContext c(dst);
    const gfx::ScopedCurrentContext current(c.context);
    const gfx::Image two = gfx::Image::over(src.data(), W, H, W, {0, 0, 2, 2});
    // The target has the image's own size, so the pixels are copied one to one.
    gfx::drawInRect(two, {2, 1, 2, 2});
    EXPECT_EQ(dst[1 * W + 2], src[0]);
    EXPECT_EQ(dst[2 * W + 3], src[W + 1]);
    // At twice the size each source pixel fills a 2 by 2 block: src[0] covers columns 4 and 5 of
    // rows 2 and 3, and src[W + 1] covers the block that ends in the canvas's last pixel, (7, 5).
    gfx::drawInRect(two, {4, 2, 4, 4});
    EXPECT_EQ(dst[2 * W + 4], src[0]);
    EXPECT_EQ(dst[3 * W + 5], src[0]);
    EXPECT_EQ(dst[5 * W + 7], src[W + 1]);
}

}  // namespace
