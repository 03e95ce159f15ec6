/*
 * Checks request bodies and turns them into commands or stroke previews, or into the refusal to
 * send back. Both parsers run the same line check first and then the same split into canvas, word
 * and argument, which the protocol functions do. After that a command goes by its kind, while a
 * preview must carry the preview word and the expected canvas. The views made by the split point
 * into the body, so what a Command keeps is copied out of them.
 */
#include "server/protocol/CommandParser.h"

#include <cstring>
#include <iterator>
#include <optional>

namespace kvserver {

namespace {

Refusal refuse(int status, std::string message) {
    return Refusal{status, std::move(message)};
}

// The stroke of an append or a delete: its user_name names the user the reply is meant for.
std::string userNameProblem(const std::string& user) {
    // An empty name gets its own message, and other faults are worded by idProblem with the given
    // subject. Callers take an empty result to mean that the name is usable.
    const protocol::IdFault fault = protocol::userIdFault(user);
    if (fault == protocol::IdFault::Empty) return "the stroke has no user_name";
    return protocol::idProblem(fault, "the stroke's user_name");
}

// "unknown command: expected append, delete, ... or ...", naming every command there is.
std::string unknownCommand() {
    std::string message = "unknown command: expected ";
    const std::size_t count = std::size(protocol::kCommandKinds);
    for (std::size_t i = 0; i < count; ++i) {
        // The last word is joined with " or " and the ones before it with commas, so three words
        // read "a, b or c". The list comes from kCommandKinds, so a kind added there appears here
        // too.
        if (i > 0) message += i + 1 == count ? " or " : ", ";
        message += commandWord(protocol::kCommandKinds[i]);
    }
    return message;
}

// What makes a body no single line of `max_bytes` at most; nullopt for one that is.
std::optional<Refusal> lineProblem(std::string_view body, std::size_t max_bytes,
                                   std::string_view what) {
    // Tested before the scans, so they cover at most max_bytes. A body of exactly that size
    // passes; a longer one gets 413, and the faults below get 400.
    if (body.size() > max_bytes) {
        return refuse(413, "the " + std::string(what) + " is longer than " +
                               std::to_string(max_bytes) + " bytes");
    }
    // A line break inside a stroke text would be read by other clients as a line of its own,
    // so a command line never holds one.
    if (body.find_first_of(std::string_view("\n\r", 2)) != std::string_view::npos)
        return refuse(400, "the body holds a line break: send one " + std::string(what));
    if (std::memchr(body.data(), '\0', body.size()) != nullptr)
        return refuse(400, "the body holds a NUL byte");
    return std::nullopt;
}

}  // namespace

ParsedCommand parseCommandLine(std::string_view body, const Limits& limits) {
    if (std::optional<Refusal> problem = lineProblem(body, limits.max_body, "command line"))
        return std::move(*problem);

    // No value means that the body does not have the three parts, which is answered before any of
    // them is looked at.
    const std::optional<protocol::CommandParts> parts = protocol::splitCommandLine(body);
    if (!parts) {
        return refuse(400, "not a command line: expected \"<canvas id>: <command>: <argument>\"");
    }

    Command command;
    // The canvas is checked before the word, so a body with both wrong is refused for its canvas
    // id.
    if (std::string problem = canvasIdProblem(parts->canvas); !problem.empty())
        return refuse(400, std::move(problem));
    command.canvas.assign(parts->canvas);

    const std::optional<CommandKind> kind = protocol::commandKind(parts->word);
    if (!kind) return refuse(400, unknownCommand());
    command.kind = *kind;
    // Returns without looking at the argument; stroke and nickname keep their defaults.
    if (command.kind == CommandKind::GetStrokes) return command;
    if (command.kind == CommandKind::SearchCanvasList) {
        const std::optional<std::string_view> nickname = protocol::searchNickname(parts->argument);
        // A missing prefix differs from an empty nickname: the first is refused here, the second
        // is a value and goes on.
        if (!nickname) {
            return refuse(400, std::string(commandWord(command.kind)) + " expects \"" +
                                   std::string(protocol::kNicknamePrefix) + "<nickname>\"");
        }
        command.nickname.assign(*nickname);
        return command;
    }

    // Appends and deletes alone get this far, and both need a user_name in their stroke.
    command.stroke = KVStroke(parts->argument);
    if (std::string problem = userNameProblem(command.stroke.user_name); !problem.empty())
        return refuse(400, std::move(problem));
    // Applies to appends; a delete may carry more points, because they are cleared below.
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

// Accepts a preview for the one canvas the caller names. The size limit is the protocol's constant
// rather than one of Limits, so the server's settings do not change it.
ParsedPreview parsePreviewLine(std::string_view body, std::string_view canvas) {
    if (std::optional<Refusal> problem =
            lineProblem(body, protocol::kMaxPreviewBytes, "preview line"))
        return std::move(*problem);
    const std::optional<protocol::CommandParts> parts = protocol::splitCommandLine(body);
    if (!parts || parts->word != protocol::kPreviewWord) {
        return refuse(400, "not a preview line: expected \"<canvas id>: " +
                               std::string(protocol::kPreviewWord) + ": <first> <stroke>\"");
    }
    // canvasIdProblem is not called here: the id must equal `canvas`, so it is as usable as the
    // one the caller passed in.
    if (parts->canvas != canvas) return refuse(400, "the preview line is of another canvas");
    std::optional<protocol::Preview> preview = protocol::readPreview(parts->argument);
    if (!preview) return refuse(400, "a preview begins with the index of its first point");
    // Checked last, because the user name is known once readPreview has read the stroke.
    if (std::string problem = userNameProblem(preview->stroke.user_name); !problem.empty())
        return refuse(400, std::move(problem));
    return std::move(*preview);
}

}  // namespace kvserver
