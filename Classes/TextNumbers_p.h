// Number reading for the tolerant text readers of PenProperties and KVStroke.
// Each reader gives exactly what formatted extraction from a string stream (`stream >> value`,
// C locale) gives, without building a stream: leading white space skipped, an optional sign,
// then digits up to the first character that is not one. Private to the stroke model (Classes/);
// header-only so the readers inline it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "Classes/HexDigit.h"

namespace kvtext {

inline bool isStreamSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Moves i past leading white space and one optional sign; true when the sign was a minus.
inline bool skipSpaceAndSign(std::string_view s, std::size_t& i) {
    while (i < s.size() && isStreamSpace(s[i])) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) return s[i++] == '-';
    return false;
}

// Reads a signed decimal number of type T from s at pos, moving pos past what was read.
// Returns false, leaving `out` unchanged, when no number is there. A number beyond T's range
// gives T's largest or smallest value, as stream extraction does.
template <class T>
bool readDecimal(std::string_view s, std::size_t& pos, T& out) {
    static_assert(std::numeric_limits<T>::is_signed);
    using U = std::make_unsigned_t<T>;
    std::size_t i = pos;
    const std::size_t n = s.size();
    const bool negative = skipSpaceAndSign(s, i);
    const U limit =
        negative ? U(std::numeric_limits<T>::max()) + 1u : U(std::numeric_limits<T>::max());
    U value = 0;
    bool overflow = false;
    const std::size_t digitsStart = i;
    for (; i < n; ++i) {
        const unsigned d = unsigned(static_cast<unsigned char>(s[i])) - unsigned('0');
        if (d > 9) break;
        if (value > (limit - d) / 10u)
            overflow = true;
        else
            value = value * 10u + d;
    }
    pos = i;
    if (i == digitsStart) return false;
    if (overflow) {
        out = negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    } else {
        out = negative ? T(U(0) - value) : T(value);
    }
    return true;
}

// Reads an unsigned 32-bit hexadecimal number (digits in either case) from s at pos, as stream
// extraction with std::hex does: a sign is accepted and a minus wraps modulo 2^32, a "0x"
// prefix is skipped, a number beyond 32 bits gives 0xFFFFFFFF. Returns false, leaving `out`
// unchanged, when no number is there.
inline bool readHex32(std::string_view s, std::size_t& pos, std::uint32_t& out) {
    std::size_t i = pos;
    const std::size_t n = s.size();
    const bool negative = skipSpaceAndSign(s, i);
    // One "0x" prefix, taken as the standard library's extractor takes it: a lone zero is a
    // number, a zero followed by "x" is the prefix and digits must follow it.
    bool foundZero = false;
    if (i < n && s[i] == '0') {
        foundZero = true;
        ++i;
        if (i < n && (s[i] == 'x' || s[i] == 'X')) {
            foundZero = false;
            ++i;
        }
    }
    std::uint64_t value = 0;
    bool overflow = false;
    const std::size_t digitsStart = i;
    for (; i < n; ++i) {
        const int d = hexDigit(s[i]);
        if (d < 0) break;
        if (!overflow) {
            value = value * 16u + unsigned(d);
            overflow = value > 0xFFFFFFFFu;
        }
    }
    pos = i;
    if (i == digitsStart && !foundZero) return false;
    if (overflow) {
        out = 0xFFFFFFFFu;
    } else {
        out = negative ? std::uint32_t(0u - std::uint32_t(value)) : std::uint32_t(value);
    }
    return true;
}

}  // namespace kvtext
