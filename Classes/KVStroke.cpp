#include "Classes/KVStroke.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "Classes/TextNumbers_p.h"

namespace {

// The text up to the next space and the rest after it; no space: the whole text, nothing left.
std::string_view nextToken(std::string_view& rest) {
    const void* space = std::memchr(rest.data(), ' ', rest.size());
    if (space == nullptr) {
        const std::string_view token = rest;
        rest = {};
        return token;
    }
    const std::size_t at = std::size_t(static_cast<const char*>(space) - rest.data());
    const std::string_view token = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return token;
}

// "<x><any one character><y>"; false, and nothing appended, unless both numbers are there.
bool readPoint(std::string_view token, std::int32_t& x, std::int32_t& y) {
    std::size_t pos = 0;
    if (!kvtext::readDecimal(token, pos, x)) return false;
    if (pos >= token.size()) return false;
    ++pos;  // the separator, whatever it is; the writer always puts "-"
    return kvtext::readDecimal(token, pos, y);
}

// Up to nine digits after an optional "-" at p, so that no overflow can happen; nullptr when
// the text there is not that simple.
inline const char* shortNumber(const char* p, const char* end, std::int32_t& out) {
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    const char* const first = p;
    std::int32_t value = 0;
    while (p < end && unsigned(*p - '0') <= 9u) {
        if (p - first == 9) return nullptr;
        value = value * 10 + (*p - '0');
        ++p;
    }
    if (p == first) return nullptr;
    out = negative ? -value : value;
    return p;
}

// Point mode: every token to the end of the text is a point candidate. Tokens as the writer
// makes them ("<x>-<y>") take the short path; anything else is read by readPoint.
void readPoints(std::string_view rest, std::vector<std::int32_t>& xs,
                std::vector<std::int32_t>& ys) {
    const std::size_t candidates = std::size_t(std::count(rest.begin(), rest.end(), ' ')) + 1;
    xs.reserve(xs.size() + candidates);
    ys.reserve(ys.size() + candidates);
    const char* p = rest.data();
    const char* const end = p + rest.size();
    while (p < end) {
        std::int32_t x, y;
        const char* q = shortNumber(p, end, x);
        if (q != nullptr && q + 1 < end && *q != ' ')
            q = shortNumber(q + 1, end, y);
        else
            q = nullptr;
        if (q != nullptr && (q == end || *q == ' ')) {
            xs.push_back(x);
            ys.push_back(y);
            if (q == end) break;
            p = q + 1;
            continue;
        }
        const void* space = std::memchr(p, ' ', std::size_t(end - p));
        const char* tokenEnd = space ? static_cast<const char*>(space) : end;
        if (readPoint(std::string_view(p, std::size_t(tokenEnd - p)), x, y)) {
            xs.push_back(x);
            ys.push_back(y);
        }
        if (tokenEnd == end) break;
        p = tokenEnd + 1;
    }
}

}  // namespace

void KVStroke::setup_variables() {
    client_time = 0;
    server_time = 0;
    layer = 0;
    user_name.clear();
}

KVStroke::KVStroke(std::string_view text) : KVStroke() {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::string_view token = nextToken(rest);
        if (token == "points:") {
            readPoints(rest, points_x, points_y);
            break;
        }
        const std::size_t colon = token.find(':');
        const std::string_view key =
            colon == std::string_view::npos ? token : token.substr(0, colon);
        const std::string_view value =
            colon == std::string_view::npos ? token : token.substr(colon + 1);
        std::size_t pos = 0;
        if (key == "client_time") {
            kvtext::readDecimal(value, pos, client_time);
        } else if (key == "server_time") {
            kvtext::readDecimal(value, pos, server_time);
        } else if (key == "pen_properties") {
            pen_properties = PenProperties(value);
        } else if (key == "layer") {
            kvtext::readDecimal(value, pos, layer);
        } else if (key == "user_name") {
            user_name.assign(value);
        }
    }
}

namespace {

char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

template <class T>
char* putNumber(char* p, T value) {
    return std::to_chars(p, p + 24, value).ptr;
}

}  // namespace

void KVStroke::appendTo(std::string& out) const {
    const std::size_t n = std::min(points_x.size(), points_y.size());
    const std::string pen = pen_properties.toString();
    // Fixed pieces and two 20-digit times, the layer, then at most 24 bytes a point.
    const std::size_t bound = 96 + 2 * 20 + user_name.size() + pen.size() + 11 + 24 * n;
    const std::size_t start = out.size();
    out.resize(start + bound);
    char* p = out.data() + start;
    p = put(p, " client_time:");
    p = putNumber(p, client_time);
    p = put(p, " server_time:");
    p = putNumber(p, server_time);
    p = put(p, " user_name:");
    p = put(p, user_name);
    p = put(p, " pen_properties:");
    p = put(p, pen);
    p = put(p, " layer:");
    p = putNumber(p, layer);
    p = put(p, " points:");
    for (std::size_t i = 0; i < n; ++i) {
        *p++ = ' ';
        p = putNumber(p, points_x[i]);
        *p++ = '-';
        p = putNumber(p, points_y[i]);
    }
    out.resize(std::size_t(p - out.data()));
}

std::string KVStroke::toString() const {
    std::string out;
    appendTo(out);
    return out;
}

bool KVStroke::sameRecordAs(const KVStroke& o) const {
    return client_time == o.client_time && server_time == o.server_time &&
           user_name == o.user_name && pen_properties == o.pen_properties && layer == o.layer &&
           points_x == o.points_x && points_y == o.points_y;
}

StrokesHistory readStrokesHistory(const std::vector<std::string>& texts,
                                  std::int64_t initServerTime) {
    StrokesHistory history;
    for (const std::string& text : texts) fileStrokeText(history, text, initServerTime);
    return history;
}

void fileStrokeText(StrokesHistory& history, std::string_view text, std::int64_t initServerTime) {
    KVStroke stroke(text);
    const std::int64_t serverPart = stroke.server_time == 0 ? initServerTime : stroke.server_time;
    // Texts come in key order mostly (a saved history, a reply): the end is the place to try.
    history.insert_or_assign(history.end(), StrokeKey(serverPart, stroke.client_time),
                             std::move(stroke));
}
