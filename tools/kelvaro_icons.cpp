// kelvaro-icons: draws the browser app's icons with our rasterizer and writes them with our PNG
// writer, for the page's manifest.
//
//   kelvaro-icons DIR     writes DIR/icon-192.png and DIR/icon-512.png
//
// The picture: a white sheet on the app's teal, a sun, hills and a dark brush stroke across it.
// It fills the whole square, and everything that matters lies within the middle 80%, so that a
// phone may cut it to a circle or a rounded square.
#include <cstdio>
#include <string>
#include <vector>

#include "Classes/render/PngWriter.h"
#include "platform/graphics/Pixel.h"
#include "platform/graphics/Rasterizer.h"

namespace {

struct Stroke {
    std::vector<gfx::PathPoint> points;  // in units of 1/100 of the icon's side
    double width;
    gfx::Pixel color;
};

std::vector<gfx::Pixel> drawIcon(int side) {
    std::vector<gfx::Pixel> pixels(std::size_t(side) * std::size_t(side),
                                   gfx::makePixel(255, 0x2f, 0x6b, 0x7f));
    const gfx::PixelTarget target{pixels.data(), side, side, side};
    const double u = side / 100.0;
    // The sheet: a square of round corners, as a wide stroke swept across a smaller square.
    std::vector<gfx::PathPoint> sheet;
    for (int y = 26; y <= 74; y += 2) {
        sheet.push_back({26 * u, y * u, true});
        sheet.push_back({74 * u, y * u});
    }
    gfx::strokePath(target, sheet.data(), sheet.size(), 20 * u, gfx::kOpaqueWhite);
    const Stroke strokes[] = {
        {{{62 * u, 34 * u, true}, {62 * u, 34 * u}}, 12 * u, gfx::makePixel(255, 0xf2, 0xb1, 0x34)},
        {{{25 * u, 66 * u, true},
          {37 * u, 58 * u},
          {50 * u, 62 * u},
          {64 * u, 55 * u},
          {75 * u, 60 * u}},
         9 * u,
         gfx::makePixel(255, 0x93, 0xc4, 0x7d)},
        {{{26 * u, 46 * u, true}, {38 * u, 40 * u}, {50 * u, 47 * u}, {62 * u, 43 * u}},
         4 * u,
         gfx::makePixel(255, 0x2b, 0x2a, 0x28)},
    };
    for (const Stroke& s : strokes)
        gfx::strokePath(target, s.points.data(), s.points.size(), s.width, s.color);
    return pixels;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: kelvaro-icons DIR\n", stderr);
        return 2;
    }
    for (const int side : {192, 512}) {
        const std::string path = std::string(argv[1]) + "/icon-" + std::to_string(side) + ".png";
        const std::vector<gfx::Pixel> pixels = drawIcon(side);
        std::string error;
        if (!png::writeFile(path, pixels.data(), side, side, 1, error)) {
            std::fprintf(stderr, "kelvaro-icons: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
