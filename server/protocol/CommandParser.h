// The request side of kelvaro-server's text protocol: one POST body is one command line,
// "<canvas id>: <command>: <argument>". parseCommandLine checks a body completely before
// anything is stored and either gives the command or the refusal to answer with; the lines and
// the id rules themselves are Classes/Protocol.h's. No network or storage code here, so that it
// can be fuzzed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "Classes/KVStroke.h"
#include "Classes/Protocol.h"

namespace kvserver {

struct Limits {
    std::size_t max_body = std::size_t(1) << 20;  // bytes of one command line
    std::size_t max_points = 100000;              // points of one appended stroke
    // Writes (appends and deletes) per client address: a bucket of `write_burst` tokens filled
    // at `write_rate` a second; 0 turns the limit off.
    double write_rate = 50;
    double write_burst = 500;
    // Searches per client address, a bucket of their own in the same way.
    double search_rate = 5;
    double search_burst = 20;
    // Previews a second per painter (user id) and per canvas, each a bucket of a second's worth;
    // 0 turns that limit off. Apart from the writes: previews never take a write's token.
    double preview_rate = 30;
    double preview_canvas_rate = 300;
};

using protocol::canvasIdProblem;
using protocol::CommandKind;
using protocol::commandWord;
using protocol::userIdProblem;

struct Command {
    CommandKind kind = CommandKind::GetStrokes;
    std::string canvas;
    KVStroke stroke;       // Append: the stroke as sent; Delete: its key (user_name, client_time)
    std::string nickname;  // SearchCanvasList; may be empty
};

// A request that is refused for good: a 4xx status and a one-line message without line end.
struct Refusal {
    int status = 400;
    std::string message;
};

using ParsedCommand = std::variant<Command, Refusal>;

ParsedCommand parseCommandLine(std::string_view body, const Limits& limits);

// The body of POST /canvas/<canvas>/preview: one preview line of that canvas, at most
// protocol::kMaxPreviewBytes, whose stroke names a usable user id.
using ParsedPreview = std::variant<protocol::Preview, Refusal>;
ParsedPreview parsePreviewLine(std::string_view body, std::string_view canvas);

}  // namespace kvserver
