/*
 * Converts colours between RGB, HSB and canvas bytes. fromRGB stores its components as given, and
 * fromHSB clamps all but alpha; whatever is still out of range is clamped when the pixel is made.
 */
#include "platform/graphics/Color.h"

#include <algorithm>
#include <cmath>

namespace gfx {

namespace {

float clamp01(float v) {
    // Negated so that NaN is caught here; with v <= 0 it would fall through and come out as 1.
    if (!(v > 0.0f)) return 0.0f;
    return v < 1.0f ? v : 1.0f;
}

}  // namespace

unsigned componentByte(float v) {
    return unsigned(std::lround(double(clamp01(v)) * 255.0));
}

Color Color::fromRGB(float red, float green, float blue, float alpha) {
    return {red, green, blue, alpha};
}

Color Color::fromHSB(float hue, float saturation, float brightness, float alpha) {
    const double h = double(clamp01(hue)) * 6.0;
    const double s = clamp01(saturation), v = clamp01(brightness);
    // Hue 1 gives h = 6, which wraps to sector 0 with f = 0, the same as hue 0.
    const int sector = int(h) % 6;
    const double f = h - std::floor(h);
    // Hue 0.25 at full saturation and brightness gives h = 1.5, sector 1, f = 0.5, hence p = 0, q
    // = 0.5 and the colour (0.5, 1, 0).
    const double p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
    double r = v, g = t, b = p;
    switch (sector) {
        case 0:
            r = v, g = t, b = p;
            break;
        case 1:
            r = q, g = v, b = p;
            break;
        case 2:
            r = p, g = v, b = t;
            break;
        case 3:
            r = p, g = q, b = v;
            break;
        case 4:
            r = t, g = p, b = v;
            break;
        default:
            r = v, g = p, b = q;
            break;
    }
    return {float(r), float(g), float(b), alpha};
}

HSB Color::toHSB() const {
    const float mx = std::max(std::max(red, green), blue);
    const float mn = std::min(std::min(red, green), blue);
    // Past this line mx > mn, so for components in [0, 1] neither division below is by zero.
    if (!(mx > mn)) return {0.0f, 0.0f, mx};
    float h = 0.0f;
    if (mx == red)
        h = (green - blue) / (mx - mn);
    else if (mx == green)
        h = (blue - red) / (mx - mn) + 2.0f;
    else
        h = (red - green) / (mx - mn) + 4.0f;
    // Reds leaning to blue come out negative: (1, 0, 0.5) gives -0.5, which becomes 5.5.
    if (h < 0.0f) h += 6.0f;
    return {h / 6.0f, (mx - mn) / mx, mx};
}

Pixel Color::premultipliedPixel() const {
    return premultiplied(componentByte(alpha), componentByte(red), componentByte(green),
                         componentByte(blue));
}

}  // namespace gfx
