/*
 * Turns one request body into a command or a refusal, and writes the append and delete lines that
 * go out. parseCommandLine first checks the body as a whole, then splits it at its first two
 * separators, and then checks the canvas id, the command word and the argument in that order. The
 * first problem found decides the status and message. The helpers that look for problems return an
 * empty string when there is none.
 */
#include "server/protocol/CommandLine.h"

#include <cstring>

namespace kvserver {

namespace {

// Two characters long; the parser's "+ 2" steps past a separator depend on that.
constexpr std::string_view kSeparator = ": ";

bool isControl(unsigned char c) {
    // Covers the ASCII control characters and DEL. Bytes from 0x80 up pass, so ids may hold UTF-8
    // text beyond ASCII.
    return c < 0x20 || c == 0x7f;
}

// Spaces and control characters split tokens, break lines or hide in logs and terminals.
bool hasSpaceOrControl(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == ' ' || isControl(u)) return true;
    }
    return false;
}

Refusal refuse(int status, std::string message) {
    return Refusal{status, std::move(message)};
}

// The stroke of an append or a delete: its user_name names the user the reply is meant for.
std::string userNameProblem(const std::string& user) {
    if (user.empty()) return "the stroke has no user_name";
    if (hasSpaceOrControl(user))
        return "the stroke's user_name holds a space or a control character";
    return {};
}

}  // namespace

// The words must match those parseCommandLine compares with. The switch has no default case, so
// compilers that warn about unhandled enumerators can point here when a kind is added.
std::string_view commandWord(CommandKind kind) {
    switch (kind) {
        case CommandKind::Append:
            return "append";
        case CommandKind::Delete:
            return "delete";
        case CommandKind::GetStrokes:
            return "get_strokes";
        case CommandKind::SearchCanvasList:
            return "search_canvas_list";
    }
    return "";
}

std::string canvasIdProblem(std::string_view canvas) {
    if (canvas.empty()) return "the canvas id is empty";
    // The length is counted in bytes, not characters; an id of exactly the limit passes.
    if (canvas.size() > Limits::max_canvas_id) return "the canvas id is longer than 256 bytes";
    if (hasSpaceOrControl(canvas)) return "the canvas id holds a space or a control character";
    // Reply lines begin with "<canvas id>:", which the stroke reader would take for the start
    // of the points.
    if (canvas == "points") return "the canvas id \"points\" cannot stand before a stroke";
    return {};
}

ParsedCommand parseCommandLine(std::string_view body, const Limits& limits) {
    // The size comes first, so the scans below never run over more than max_body bytes.
    if (body.size() > limits.max_body) {
        return refuse(
            413, "the command line is longer than " + std::to_string(limits.max_body) + " bytes");
    }
    // A line break inside a stroke text would be read by other clients as a reply line of its
    // own, so a command line never holds one.
    if (body.find_first_of(std::string_view("\n\r", 2)) != std::string_view::npos)
        return refuse(400, "the body holds a line break: send one command line");
    if (std::memchr(body.data(), '\0', body.size()) != nullptr)
        return refuse(400, "the body holds a NUL byte");

    // In "c1: append: a: b" the canvas ends at 2, the word runs from 4 to 10 and the argument
    // starts at 12. Later separators stay in the argument, here "a: b".
    const std::size_t canvasEnd = body.find(kSeparator);
    // A missing separator is passed on as npos, so the one test of wordEnd covers both. Adding 2
    // to npos would wrap round to 1.
    const std::size_t wordStart = canvasEnd == std::string_view::npos ? canvasEnd : canvasEnd + 2;
    const std::size_t wordEnd =
        wordStart == std::string_view::npos ? wordStart : body.find(kSeparator, wordStart);
    if (wordEnd == std::string_view::npos) {
        return refuse(400, "not a command line: expected \"<canvas id>: <command>: <argument>\"");
    }

    Command command;
    const std::string_view canvas = body.substr(0, canvasEnd);
    if (std::string problem = canvasIdProblem(canvas); !problem.empty())
        return refuse(400, std::move(problem));
    command.canvas.assign(canvas);

    const std::string_view word = body.substr(wordStart, wordEnd - wordStart);
    const std::string_view argument = body.substr(wordEnd + 2);
    if (word == "append") {
        command.kind = CommandKind::Append;
    } else if (word == "delete") {
        command.kind = CommandKind::Delete;
    } else if (word == "get_strokes") {
        command.kind = CommandKind::GetStrokes;
        // The argument is ignored, but the separator before it is still required: "c1:
        // get_strokes: " passes and "c1: get_strokes" does not.
        return command;
    } else if (word == "search_canvas_list") {
        command.kind = CommandKind::SearchCanvasList;
        constexpr std::string_view prefix = "nickname:";
        // substr stops at the end of a shorter argument, so that simply compares unequal. A bare
        // "nickname:" passes and gives an empty nickname.
        if (argument.substr(0, prefix.size()) != prefix)
            return refuse(400, "search_canvas_list expects \"nickname:<nickname>\"");
        command.nickname.assign(argument.substr(prefix.size()));
        return command;
    } else {
        return refuse(400,
                      "unknown command: expected append, delete, get_strokes or "
                      "search_canvas_list");
    }

    // From here on the command is an append or a delete; the other kinds have returned.
    command.stroke = KVStroke(argument);
    if (std::string problem = userNameProblem(command.stroke.user_name); !problem.empty())
        return refuse(400, std::move(problem));
    // A stroke of exactly max_points passes. Deletes are exempt, since their points are thrown
    // away below.
    if (command.kind == CommandKind::Append && command.stroke.points_x.size() > limits.max_points) {
        return refuse(413, "the stroke has " + std::to_string(command.stroke.points_x.size()) +
                               " points, more than " + std::to_string(limits.max_points));
    }
    if (command.kind == CommandKind::Delete) {
        // Only the key names the stroke to delete.
        command.stroke.points_x.clear();
        command.stroke.points_y.clear();
    }
    return command;
}

// Copies the stored text as it is, so it must hold no line break: the one added here ends the
// reply line. Canvas "c1" and text "s" give "c1: append: s".
void appendStrokeLine(std::string& out, std::string_view canvas, std::string_view stored) {
    out.append(canvas);
    out.append(": append: ");
    out.append(stored);
    out.push_back('\n');
}

void appendDeleteLine(std::string& out, std::string_view canvas, std::string_view stored) {
    // The stored text is parsed and written again so that the points can be left out; the rest of
    // the stroke goes through KVStroke both ways.
    KVStroke stroke(stored);
    stroke.points_x.clear();
    stroke.points_y.clear();
    out.append(canvas);
    out.append(": delete: ");
    stroke.appendTo(out);
    out.push_back('\n');
}

}  // namespace kvserver
