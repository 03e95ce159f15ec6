// The parts of the HTTP client that do not depend on what carries the bytes, shared by every
// build: the reply's header fields.
#include <cctype>
#include <utility>

#include "platform/foundation/URLConnection.h"

namespace foundation {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::optional<std::string> URLResponse::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (sameName(field, name)) return value;
    return std::nullopt;
}

}  // namespace foundation
