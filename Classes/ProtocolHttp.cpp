// The protocol's HTTP side: header fields, paths, percent-encoding and the id rules.
#include "Classes/Protocol.h"

#include <string>

#include "Classes/HexDigit.h"

namespace protocol {

namespace {

constexpr std::string_view kCanvasPrefix = "canvas/";
constexpr std::string_view kEventsSuffix = "/events";
constexpr std::string_view kPreviewSuffix = "/preview";
constexpr std::string_view kPictureSuffix = ".png";

// The part of `path` between the prefix and the suffix, when the path has both around at
// least `least` bytes.
std::optional<std::string_view> between(std::string_view path, std::string_view prefix,
                                        std::string_view suffix, std::size_t least) {
    if (path.size() < prefix.size() + suffix.size() + least || !path.starts_with(prefix) ||
        !path.ends_with(suffix))
        return std::nullopt;
    return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

// The rule both kinds of id share.
IdFault idFault(std::string_view id) {
    if (id.empty()) return IdFault::Empty;
    if (id.size() > kMaxIdBytes) return IdFault::TooLong;
    for (const char c : id) {
        if (!mayStandInAnId(c)) return IdFault::SpaceOrControl;
    }
    return IdFault::None;
}

}  // namespace

std::string percentEncoded(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                           (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~' ||
                           u == '@';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::string percentDecoded(std::string_view encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            const int high = kvtext::hexDigit(encoded[i + 1]),
                      low = kvtext::hexDigit(encoded[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += encoded[i];
    }
    return out;
}

std::string eventsPath(std::string_view canvas) {
    std::string path(kCanvasPrefix);
    path += percentEncoded(canvas);
    path += kEventsSuffix;
    return path;
}

std::string previewPath(std::string_view canvas) {
    std::string path(kCanvasPrefix);
    path += percentEncoded(canvas);
    path += kPreviewSuffix;
    return path;
}

std::string picturePath(std::string_view canvas) {
    std::string path(kCanvasPrefix);
    path += percentEncoded(canvas);
    path += kPictureSuffix;
    return path;
}

std::string appLinkFragment(std::string_view canvas) {
    std::string fragment = "#";
    fragment += percentEncoded(canvas);
    return fragment;
}

std::optional<AppLink> readAppLink(std::string_view link) {
    const std::size_t hash = link.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view base = link.substr(0, hash);
    std::string_view rest;
    if (base.starts_with("http://"))
        rest = base.substr(7);
    else if (base.starts_with("https://"))
        rest = base.substr(8);
    else
        return std::nullopt;
    const std::string_view host = rest.substr(0, rest.find('/'));
    if (host.empty() || base.find('?') != std::string_view::npos) return std::nullopt;
    for (const char c : base)
        if (!mayStandInAnId(c)) return std::nullopt;
    AppLink read{std::string(base), percentDecoded(link.substr(hash + 1))};
    if (canvasIdFault(read.canvas) != IdFault::None) return std::nullopt;
    if (read.server.back() != '/') read.server += '/';
    return read;
}

std::optional<std::string> eventsPathCanvas(std::string_view path) {
    const std::optional<std::string_view> id = between(path, kCanvasPrefix, kEventsSuffix, 1);
    if (!id) return std::nullopt;
    return percentDecoded(*id);
}

std::optional<std::string> previewPathCanvas(std::string_view path) {
    const std::optional<std::string_view> id = between(path, kCanvasPrefix, kPreviewSuffix, 1);
    if (!id) return std::nullopt;
    return percentDecoded(*id);
}

std::optional<std::string> picturePathCanvas(std::string_view path) {
    const std::optional<std::string_view> id = between(path, kCanvasPrefix, kPictureSuffix, 0);
    if (!id) return std::nullopt;
    return percentDecoded(*id);
}

bool isUserIdTaken(long status, std::string_view body) {
    if (status != 403) return false;
    std::string_view line = body.substr(0, body.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line == kUserIdTaken;
}

bool mayStandInAnId(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

IdFault canvasIdFault(std::string_view canvas) {
    const IdFault fault = idFault(canvas);
    // Reply lines begin with "<canvas id>:", which the stroke reader would take for the start
    // of the points.
    if (fault == IdFault::None && canvas == "points") return IdFault::Reserved;
    return fault;
}

IdFault userIdFault(std::string_view user) {
    return idFault(user);
}

std::string idProblem(IdFault fault, std::string_view name) {
    std::string problem(name);
    switch (fault) {
        case IdFault::None:
            return {};
        case IdFault::Empty:
            return problem + " is empty";
        case IdFault::TooLong:
            return problem + " is longer than " + std::to_string(kMaxIdBytes) + " bytes";
        case IdFault::SpaceOrControl:
            return problem + " holds a space or a control character";
        case IdFault::Reserved:
            return problem + " \"points\" cannot stand before a stroke";
    }
    return {};
}

std::string canvasIdProblem(std::string_view canvas) {
    return idProblem(canvasIdFault(canvas), "the canvas id");
}

std::string userIdProblem(std::string_view user) {
    return idProblem(userIdFault(user), "the user id");
}

}  // namespace protocol
