// The value of one hexadecimal digit, in either case, for the stroke model's readers: the
// colour reader and the protocol's percent-decoding. Header-only.
#pragma once

namespace kvtext {

// -1 for a character that is not a hexadecimal digit.
inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace kvtext
