// The app for the browser, as the server hands it out at GET /: the page, its script and its
// WebAssembly, and for the installed app its service worker, manifest and icons, with their
// types and cache headers. The files are the ones baked into the
// binary when it was built after `make web`, or those of a directory given at start (read
// afresh at each request, so that a new build of the page is served at once). Only these
// names are served; nothing of a request's path reaches the file system.
// Thread-safe: answers come from any I/O thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvserver {

// The files served: as the request's path names them, as the build names them, their type.
struct WebFile {
    std::string_view name;
    std::string_view file;
    std::string_view type;
};

inline constexpr WebFile kWebFiles[] = {
    {"", "index.html", "text/html; charset=utf-8"},
    {"index.html", "index.html", "text/html; charset=utf-8"},
    {"kelvaro.js", "kelvaro.js", "text/javascript; charset=utf-8"},
    {"kelvaro.wasm", "kelvaro.wasm", "application/wasm"},
    // The installed app's: its service worker, manifest and icons.
    {"sw.js", "sw.js", "text/javascript; charset=utf-8"},
    {"manifest.webmanifest", "manifest.webmanifest", "application/manifest+json"},
    {"icon-192.png", "icon-192.png", "image/png"},
    {"icon-512.png", "icon-512.png", "image/png"},
};

// The file of that name (the path without its "/"), or null.
constexpr const WebFile* findWebFile(std::string_view name) {
    for (const WebFile& f : kWebFiles)
        if (f.name == name) return &f;
    return nullptr;
}

struct WebAnswer {
    int status = 200;
    std::string body;
    std::string_view content_type;
    std::string etag;  // empty for an error
    std::string_view cache_control;
};

class WebApp {
  public:
    // The files baked in (none when the binary was built before the web app was).
    WebApp() = default;
    // The files of that directory.
    explicit WebApp(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // The file's answer: 200 with the body, 304 with none when if_none_match names the same
    // content, 404 with a one-line message when the file is not to be had.
    WebAnswer get(std::string_view file, std::string_view if_none_match) const;

  private:
    std::optional<std::string> read(std::string_view file) const;

    std::optional<std::filesystem::path> directory_;
};

}  // namespace kvserver
