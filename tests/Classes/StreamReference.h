// The pen and stroke readers written the slow, obvious way: string operations and
// std::istringstream for every number. The fast readers must agree with it on every input.
#pragma once

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "Classes/KVStroke.h"

namespace reference {

// Stream extraction into a temporary. It leaves 0 with failbit when no number is there (the
// field then keeps its value), and the type's limit with failbit on overflow (the field takes it).
template <class T>
bool streamNumber(const std::string& text, T& out, bool hex = false) {
    std::istringstream in(text);
    if (hex) in >> std::hex;
    T value{};
    in >> value;
    if (in.fail() && value == 0) return false;
    out = value;
    return true;
}

// Where extraction of a decimal number that starts at `pos` stops (white space, sign, digits).
inline std::size_t decimalEnd(const std::string& s, std::size_t pos) {
    while (pos < s.size() && std::string(" \t\n\v\f\r").find(s[pos]) != std::string::npos) ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    return pos;
}

inline PenProperties pen(std::string text) {
    PenProperties p;
    while (!text.empty()) {
        std::string item;
        const auto comma = text.find(',');
        if (comma == std::string::npos) {
            item = text;
            text.clear();
        } else {
            item = text.substr(0, comma);
            text = text.substr(comma + 1);
        }
        const auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "color") {
            unsigned int bits;
            if (streamNumber(value, bits, true)) p.color = std::int32_t(bits);
        } else if (key == "width") {
            streamNumber(value, p.width);
        } else if (key == "density") {
            streamNumber(value, p.density);
        }
    }
    return p;
}

inline KVStroke stroke(std::string text) {
    KVStroke s;
    bool points = false;
    while (!text.empty()) {
        std::string token;
        const auto space = text.find(' ');
        if (space == std::string::npos) {
            token = text;
            text.clear();
        } else {
            token = text.substr(0, space);
            text = text.substr(space + 1);
        }
        if (token == "points:") {
            points = true;
            continue;
        }
        if (points) {
            std::int32_t x, y;
            if (!streamNumber(token, x)) continue;
            const std::size_t sep = decimalEnd(token, 0);
            if (sep >= token.size()) continue;
            if (!streamNumber(token.substr(sep + 1), y)) continue;
            s.points_x.push_back(x);
            s.points_y.push_back(y);
            continue;
        }
        const auto colon = token.find(':');
        const std::string key = colon == std::string::npos ? token : token.substr(0, colon);
        const std::string value = colon == std::string::npos ? token : token.substr(colon + 1);
        if (key == "client_time")
            streamNumber(value, s.client_time);
        else if (key == "server_time")
            streamNumber(value, s.server_time);
        else if (key == "pen_properties")
            s.pen_properties = pen(value);
        else if (key == "layer")
            streamNumber(value, s.layer);
        else if (key == "user_name")
            s.user_name = value;
    }
    return s;
}

}  // namespace reference
