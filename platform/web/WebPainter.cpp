/*
 * Turns a view's fills and images into bridge calls on its canvas. A fill uses the colour last
 * set, packed into one integer; an image is first rewritten into the scratch buffer, then handed
 * over whole with its target rectangle.
 */
#include "platform/web/WebPainter.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/Pixel.h"
#include "platform/web/Bridge_p.h"

namespace webui {

namespace {

// Clamping first keeps a component from spilling into its neighbour when rgba() shifts the bytes
// together; 0.5 gives 127.5, rounded to 128.
std::uint32_t byte(float component) {
    return std::uint32_t(std::lround(std::clamp(component, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

std::uint32_t WebPainter::rgba(const gfx::Color& c) {
    return byte(c.red) << 24 | byte(c.green) << 16 | byte(c.blue) << 8 | byte(c.alpha);
}

void WebPainter::setFillColor(const gfx::Color& color) {
    fill_ = rgba(color);
}

void WebPainter::fillRect(const gfx::Rect& r) {
    kvweb_canvas_fill(element_, fill_, r.x, r.y, r.width, r.height);
}

void WebPainter::drawImage(const gfx::Image& image, const gfx::Rect& r) {
    if (image.empty()) return;
    scratch_.resize(std::size_t(image.width) * std::size_t(image.height) * 4);
    std::uint8_t* out = scratch_.data();
    for (int y = 0; y < image.height; ++y) {
        const gfx::Pixel* row = image.row(y);
        for (int x = 0; x < image.width; ++x, out += 4) {
            const gfx::Pixel p = row[x];
            const unsigned a = gfx::alphaOf(p);
            // Opaque pixels need no division and clear ones would divide by zero, so both are
            // copied.
            if (a == 255u || a == 0u) {
                out[0] = std::uint8_t(gfx::redOf(p));
                out[1] = std::uint8_t(gfx::greenOf(p));
                out[2] = std::uint8_t(gfx::blueOf(p));
            } else {
                // Adding a / 2 rounds to nearest: red 64 at alpha 128 gives 16384 / 128 = 128. The
                // cap holds a channel larger than its alpha to 255.
                out[0] = std::uint8_t(std::min(255u, (gfx::redOf(p) * 255u + a / 2) / a));
                out[1] = std::uint8_t(std::min(255u, (gfx::greenOf(p) * 255u + a / 2) / a));
                out[2] = std::uint8_t(std::min(255u, (gfx::blueOf(p) * 255u + a / 2) / a));
            }
            out[3] = std::uint8_t(a);
        }
    }
    kvweb_canvas_image(element_, scratch_.data(), image.width, image.height, r.x, r.y, r.width,
                       r.height);
}

}  // namespace webui
