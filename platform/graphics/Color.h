// A device RGB colour with alpha, components in [0, 1], not premultiplied; made from RGB or
// from hue, saturation and brightness, and read back as either. Drawing turns it into a
// premultiplied canvas pixel.
#pragma once

#include <array>

#include "platform/graphics/Pixel.h"

namespace gfx {

// Hue, saturation and brightness, each in [0, 1].
struct HSB {
    float hue = 0.0f;
    float saturation = 0.0f;
    float brightness = 0.0f;
};

struct Color {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    float alpha = 1.0f;

    static Color fromRGB(float red, float green, float blue, float alpha = 1.0f);
    // hue, saturation and brightness in [0, 1]; hue 0 and 1 are both red.
    static Color fromHSB(float hue, float saturation, float brightness, float alpha = 1.0f);
    // The hue, saturation and brightness of red, green and blue in [0, 1]. A grey has no hue:
    // its saturation is 0 and its hue is given as 0, so a caller asks saturation > 0 before
    // taking the hue.
    HSB toHSB() const;

    // red, green, blue, alpha.
    std::array<float, 4> components() const { return {red, green, blue, alpha}; }

    // Each component clamped to [0, 1] (NaN as 0) and rounded to a byte, then premultiplied.
    Pixel premultipliedPixel() const;

    bool operator==(const Color&) const = default;
};

// A component in [0, 1] as a byte, rounded; out of range values are clamped and NaN is 0.
unsigned componentByte(float v);

}  // namespace gfx
