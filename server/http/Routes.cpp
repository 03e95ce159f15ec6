/*
 * Turns a request's method and target into a Route by trying one pattern after another; the first
 * match sets the kind and whatever canvas id, query or file name goes with it. The target is first
 * reduced to its path and query, and HEAD becomes GET, so the tests below see one form of each.
 * Canvas ids are parsed by the protocol's own functions, which take paths without the leading "/".
 * The Route holds strings of its own, so it doesn't depend on the request's buffer.
 */
#include "server/http/Routes.h"

#include <optional>
#include <utility>

#include "Classes/Protocol.h"
#include "server/http/WebApp.h"

namespace kvserver {

namespace {

// The protocol's paths are below the root, without its "/".
std::string_view belowRoot(std::string_view path) {
    // A target without a leading "/" gives an empty path, so "canvas/7.png" isn't passed on as if
    // it were "/canvas/7.png".
    return path.starts_with('/') ? path.substr(1) : std::string_view();
}

// A target in absolute form ("http://host/path?q", which a server must take, though only proxies
// are sent it) names the same resource as its path and query alone.
std::string_view originForm(std::string_view target) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return target;
    for (const char c : target.substr(0, scheme)) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return target;
    }
    const std::string_view rest = target.substr(scheme + 3);
    const std::size_t path = rest.find_first_of("/?");
    if (path == std::string_view::npos) return "/";
    // "http://host?q" has an empty path, which is the root's.
    return rest[path] == '/' ? rest.substr(path) : "/";
}

// Any mismatch returns the default Route, whose kind is NotFound; route() takes the result only
// when the kind is Events.
Route eventsRoute(std::string_view method, std::string_view target) {
    Route out;
    if (method != "GET") return out;
    // Without a "?" this is npos, and substr(0, npos) below takes the whole target as the path.
    const std::size_t question = target.find('?');
    if (std::optional<std::string> canvas =
            protocol::eventsPathCanvas(belowRoot(target.substr(0, question)))) {
        out.kind = Route::Kind::Events;
        out.canvas = std::move(*canvas);
        if (question != std::string_view::npos) out.query = target.substr(question + 1);
    }
    return out;
}

}  // namespace

Route route(std::string_view method, std::string_view target) {
    Route out;
    target = originForm(target);
    // HEAD is answered as GET is, without the body; the server leaves the body out.
    if (method == "HEAD") method = "GET";
    if (method == "POST" && target == "/") {
        out.kind = Route::Kind::Command;
    } else if (std::optional<std::string> canvas =
                   method == "POST" ? protocol::previewPathCanvas(belowRoot(target))
                                    : std::nullopt) {
        out.kind = Route::Kind::Preview;
        out.canvas = std::move(*canvas);
    } else if (method == "GET" && target == "/healthz") {
        out.kind = Route::Kind::Health;
    } else if (method == "GET" && target == "/readyz") {
        out.kind = Route::Kind::Ready;
    } else if (method == "GET" && (target == "/canvases" || target.starts_with("/canvases?"))) {
        out.kind = Route::Kind::Canvases;
        // "/canvases?" is 10 characters long, so the query starts at index 10; the bare path and
        // an empty query both leave it empty.
        if (target.size() > 10) out.query = target.substr(10);
    } else if (method == "GET" && target == "/metrics") {
        out.kind = Route::Kind::Metrics;
    } else if (const Route events = eventsRoute(method, target);
               events.kind == Route::Kind::Events) {
        out = events;
    } else if (method == "GET" && target.starts_with("/") &&
               findWebFile(target.substr(1)) != nullptr) {
        out.kind = Route::Kind::WebApp;
        // "/" gives the empty name, which stands for the page.
        out.file = std::string(target.substr(1));
    } else if (std::optional<std::string> canvas =
                   method == "GET"
                       ? protocol::picturePathCanvas(belowRoot(target.substr(0, target.find('?'))))
                       : std::nullopt) {
        out.kind = Route::Kind::Picture;
        out.canvas = std::move(*canvas);
        if (const std::size_t question = target.find('?'); question != std::string_view::npos)
            out.query = target.substr(question + 1);
    }
    // When no branch matched, the kind is still NotFound.
    return out;
}

}  // namespace kvserver
