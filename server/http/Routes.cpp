#include "server/http/Routes.h"

#include "Classes/HexDigit.h"

namespace kvserver {

namespace {

// "%XY" with two hexadecimal digits is the byte 0xXY; any other "%" stands for itself.
std::string percentDecoded(std::string_view encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && kvtext::hexDigit(encoded[i + 1]) >= 0 &&
            kvtext::hexDigit(encoded[i + 2]) >= 0) {
            out += char(kvtext::hexDigit(encoded[i + 1]) * 16 + kvtext::hexDigit(encoded[i + 2]));
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

}  // namespace

Route route(std::string_view method, std::string_view target) {
    Route out;
    // HEAD is answered as GET is, without the body; the server leaves the body out.
    if (method == "HEAD") method = "GET";
    if (method == "POST" && target == "/") {
        out.kind = Route::Kind::Command;
    } else if (method == "GET" && target == "/healthz") {
        out.kind = Route::Kind::Health;
    } else if (method == "GET" && target == "/readyz") {
        out.kind = Route::Kind::Ready;
    } else if (constexpr std::string_view prefix = "/canvas/", suffix = ".png";
               method == "GET" && target.size() >= prefix.size() + suffix.size() &&
               target.starts_with(prefix) && target.ends_with(suffix)) {
        out.kind = Route::Kind::Picture;
        out.canvas = percentDecoded(
            target.substr(prefix.size(), target.size() - prefix.size() - suffix.size()));
    }
    return out;
}

}  // namespace kvserver
