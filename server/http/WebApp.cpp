/*
 * Looks a request's name up in the fixed table, fetches the file's bytes from the binary or the
 * directory, and answers with them or with a status alone. get() drives it: read() supplies the
 * bytes, tagOf() hashes them into the ETag, and matches() compares that tag with the client's.
 * Nothing is kept between requests, so the tag follows the content of the moment.
 */
#include "server/http/WebApp.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "server/http/WebAppFiles.h"

namespace kvserver {

namespace {

// The names are fixed while the content may change under them (a new build): each answer is
// checked again with its tag, which costs a 304 and no body when nothing changed.
constexpr std::string_view kRevalidate = "no-cache";

std::string tagOf(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const char c : bytes) {
        // Without the cast a signed char above 0x7f would be sign-extended and flip the upper bits
        // of the hash, so the tag would depend on the platform.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    // The quotes are part of an ETag. With them the 16 digits make 18 characters and a closing
    // null, which fit in 24.
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
    return text;
}

// If-None-Match is a list of tags, or "*"; a weak tag matches as well for a GET.
bool matches(std::string_view header, std::string_view tag) {
    if (header == "*") return true;
    // For the header "aa", W/"bb" and the tag "bb", the second item loses its space and its W/ and
    // then matches. Our tags hold no comma, so splitting at commas cannot cut one in two.
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(',', at);
        if (end == std::string_view::npos) end = header.size();
        std::string_view item = header.substr(at, end - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.substr(0, 2) == "W/") item.remove_prefix(2);
        if (item == tag) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> WebApp::read(std::string_view file) const {
    if (!directory_) {
        for (const BakedFile& baked : bakedWebFiles())
            if (baked.name == file) return std::string(baked.bytes);
        return std::nullopt;
    }
    std::ifstream in(*directory_ / std::string(file), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Reaching the end of the file does not set badbit, but a read error does, and then a partial
    // file must not be served. An empty file fails only the output stream and still yields an
    // empty string.
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

WebAnswer WebApp::get(std::string_view name, std::string_view if_none_match) const {
    WebAnswer answer;
    answer.content_type = "text/plain; charset=utf-8";
    const WebFile* served = findWebFile(name);
    // An unknown name and a file that cannot be read both end as no bytes, and so as a 404; the
    // message tells them apart by `served`.
    std::optional<std::string> bytes = served != nullptr ? read(served->file) : std::nullopt;
    if (!bytes) {
        answer.status = 404;
        answer.body = directory_ ? "not found: the web app has no " +
                                       std::string(served ? served->file : name) + " in " +
                                       directory_->string() + " (run make web)\n"
                                 : std::string(
                                       "not found: this server was built without the web "
                                       "app (run make web, then build it again, or give "
                                       "--web DIR)\n");
        return answer;
    }
    answer.etag = tagOf(*bytes);
    answer.content_type = served->type;
    answer.cache_control = kRevalidate;
    // The tag and the cache header are already set here, so a 304 carries them too.
    if (!if_none_match.empty() && matches(if_none_match, answer.etag)) {
        answer.status = 304;
        return answer;
    }
    answer.body = std::move(*bytes);
    return answer;
}

}  // namespace kvserver
