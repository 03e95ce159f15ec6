// One finished stroke: who drew it, when, with which pen, on which layer, through which points;
// plus StrokeKey and the strokes history that orders every stroke of a canvas. Value records,
// copied whenever they are stored, queued or drawn. The one-line text form is the unit of the
// server protocol and of the saved history.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Classes/PenProperties.h"

struct KVStroke {
    std::int64_t client_time = 0;  // ms since 1970 UTC, when the stroke was finished
    std::int64_t server_time = 0;  // ms the server gave it; 0 until the server returns it
    std::string user_name;         // userID of its painter, compared exactly
    PenProperties pen_properties;
    std::int32_t layer = 0;
    // Always the same length: point i is (points_x[i], points_y[i]), canvas pixels, unclipped.
    std::vector<std::int32_t> points_x;
    std::vector<std::int32_t> points_y;
    std::string extra;  // travels with copies, never written to the text form

    KVStroke() { setup_variables(); }

    // Reads the stroke text form, starting from a default stroke; never fails. Tokens are split
    // at single spaces; "key:value" tokens set client_time, server_time, user_name (verbatim),
    // pen_properties (replaced whole) and layer, other tokens are ignored, and everything after
    // the token "points:" is read as points "<x><any one character><y>".
    // Choices the format leaves open:
    //  - a point token that does not hold two numbers with a character between them adds no
    //    point, so points_x and points_y always stay the same length;
    //  - a number too large for its field gives that field's largest (or smallest) value, as
    //    stream extraction does, in every field alike.
    explicit KVStroke(std::string_view text);

    // Resets the times, the layer and the user name; pen, points and extra are left as they are.
    void setup_variables();

    // " client_time:<n> server_time:<n> user_name:<name> pen_properties:<pen> layer:<n> points:"
    // followed by " <x>-<y>" for every point.
    std::string toString() const;
    void appendTo(std::string& out) const;

    // Every field but extra, which is not part of the text form.
    bool sameRecordAs(const KVStroke& other) const;
};

// (server part, client_time): the server part is server_time once the server has returned the
// stroke, and KVCanvas::InitServerTime for a stroke finished here and not returned yet.
// std::pair orders by first, then second, both signed 64-bit.
using StrokeKey = std::pair<std::int64_t, std::int64_t>;

// Every stroke of the current canvas, in drawing order; a key stored twice keeps the last stroke.
using StrokesHistory = std::map<StrokeKey, KVStroke>;

// The server part of a stroke not returned yet (KVCanvas::InitServerTime): ms some 10,000 years
// after 1970, beyond any time the server gives, so such a stroke sorts after, and is drawn over,
// every returned one.
inline constexpr std::int64_t kInitServerTime = 315360000000000;

// The history that stored stroke texts (a saved history, the server's stored strokes) stand
// for: each text read by the stroke reader and filed under (server_time, client_time), or under
// (initServerTime, client_time) when its server_time is 0, as the pen release filed it before
// the server returned it. A later text with the same key replaces the earlier one.
StrokesHistory readStrokesHistory(const std::vector<std::string>& texts,
                                  std::int64_t initServerTime = kInitServerTime);
// One text of them filed into the history as readStrokesHistory files it.
void fileStrokeText(StrokesHistory& history, std::string_view text,
                    std::int64_t initServerTime = kInitServerTime);
