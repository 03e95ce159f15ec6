/*
 * Turns a pen into its one-line text and back, and a colour word into float channels and back. The
 * parsing constructor lays the items it finds over the default pen, and accepts the line that
 * appendTo writes. penColorWord reverses penColorComponents for red, green and blue but always
 * sets full alpha.
 */
#include "Classes/PenProperties.h"

#include <charconv>

#include "Classes/TextNumbers_p.h"

PenProperties::PenProperties(std::string_view text) {
    while (!text.empty()) {
        std::string_view item;
        const std::size_t comma = text.find(',');
        if (comma == std::string_view::npos) {
            item = text;
            text = {};
        } else {
            item = text.substr(0, comma);
            text.remove_prefix(comma + 1);
        }
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        std::size_t pos = 0;
        if (key == "color") {
            std::uint32_t bits;
            if (kvtext::readHex32(value, pos, bits)) color = std::int32_t(bits);
        } else if (key == "width") {
            kvtext::readDecimal(value, pos, width);
        } else if (key == "density") {
            kvtext::readDecimal(value, pos, density);
        }
    }
}

void PenProperties::appendTo(std::string& out) const {
    char buf[16];
    out += "color=";
    // The cast keeps a minus sign out of the text, as opaque colours are negative when signed.
    // Leading zeros are not written: 0x0000000F becomes "f".
    out.append(buf, std::to_chars(buf, buf + sizeof buf, std::uint32_t(color), 16).ptr);
    out += ",width=";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, width).ptr);
    out += ",density=";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, density).ptr);
}

std::string PenProperties::toString() const {
    std::string out;
    appendTo(out);
    return out;
}

std::array<float, 4> penColorComponents(std::int32_t color) {
    const auto word = std::uint32_t(color);
    const auto component = [word](int shift) { return float(((word >> shift) & 0xFFu) / 255.0); };
    return {component(16), component(8), component(0), component(24)};
}

namespace {

std::uint32_t byteOfComponent(float v) {
    const float scaled = v * 255.0f;
    // Written as a negation so that NaN, for which every comparison is false, returns 0 here and
    // does not reach the integer cast, which is undefined for it.
    if (!(scaled > 0.0f)) return 0;
    return scaled >= 255.0f ? 255u : std::uint32_t(scaled);
}

}  // namespace

std::int32_t penColorWord(float red, float green, float blue) {
    return std::int32_t(0xFF000000u | byteOfComponent(red) << 16 | byteOfComponent(green) << 8 |
                        byteOfComponent(blue));
}
