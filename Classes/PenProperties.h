// The pen a stroke is painted with: colour word, line width and density (opacity).
// A plain value record, copied into strokes and drawing calls; its one-line text form lives
// inside the stroke text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct PenProperties {
    // Colour as 0xAARRGGBB (alpha in bits 24-31, not premultiplied); opaque black by default.
    std::int32_t color = std::int32_t(0xFF000000u);
    std::int32_t width = 3;      // line width in canvas pixels
    std::int32_t density = 128;  // 0 invisible .. 255 opaque, applied when the stroke is laid

    PenProperties() = default;

    // Reads "key=value" items separated by ",", starting from the defaults; never fails.
    // Keys "color" (hexadecimal), "width" and "density" (decimal); any other item is skipped,
    // a value with no number leaves its field as it was, a later item overrides an earlier one.
    // A number too large for its field gives that field's largest (or smallest) value.
    explicit PenProperties(std::string_view text);

    // "color=<hex>,width=<n>,density=<n>", e.g. "color=ff000000,width=3,density=128".
    std::string toString() const;
    void appendTo(std::string& out) const;

    bool operator==(const PenProperties&) const = default;
};

// The colour word's channels as components in [0, 1], each byte / 255: red, green, blue,
// alpha, in the order of gfx::Color::components(). Plain floats keep the model free of the
// graphics layer; drawing code makes its colour of them.
std::array<float, 4> penColorComponents(std::int32_t color);

// The opaque colour word of red, green and blue in [0, 1]: each × 255 truncated toward zero,
// out of range values clamped and NaN as 0, so that the components of any word give back its
// colour bytes. White is -1.
std::int32_t penColorWord(float red, float green, float blue);
