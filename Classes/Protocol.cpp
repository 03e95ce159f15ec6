/*
 * Builds and reads the text lines exchanged about a canvas; the functions share no state and work
 * only on what they are passed. A command is a canvas, a word and an argument joined by ": ". On
 * the reading side splitCommandLine cuts the line, commandKind identifies the word, and
 * searchNickname or readPreview takes the argument apart. The reply writers end each line with a
 * newline, while the command builders add none themselves. Malformed input gives nullopt, or
 * ReplyLine::Nothing for a reply.
 */
#include "Classes/Protocol.h"

#include <algorithm>
#include <utility>

namespace protocol {

namespace {

constexpr std::string_view kSeparator = ": ";

// "<canvas>: <word>: ", what every command line and every reply line of a command begins with.
void appendHead(std::string& out, std::string_view canvas, CommandKind kind) {
    out.append(canvas);
    out.append(kSeparator);
    out.append(commandWord(kind));
    out.append(kSeparator);
}

// The stroke is taken by value, so clearing its points leaves the caller's stroke whole and keeps
// the coordinates out of the line.
void appendDelete(std::string& out, std::string_view canvas, KVStroke stroke) {
    stroke.points_x.clear();
    stroke.points_y.clear();
    appendHead(out, canvas, CommandKind::Delete);
    stroke.appendTo(out);
}

// The word as a marker: " <word>: " anywhere in the line.
bool holdsMarker(std::string_view line, CommandKind kind) {
    const std::string_view word = commandWord(kind);
    for (std::size_t at = line.find(word); at != std::string_view::npos;
         at = line.find(word, at + 1)) {
        // The space before and the ": " after are both required, so "c1: append: " matches but a
        // canvas named "append" at the start of the line does not; the search then goes on from
        // the next character.
        if (at > 0 && line[at - 1] == ' ' && line.substr(at + word.size(), 2) == kSeparator)
            return true;
    }
    return false;
}

}  // namespace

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

std::optional<CommandKind> commandKind(std::string_view word) {
    for (const CommandKind kind : kCommandKinds) {
        if (commandWord(kind) == word) return kind;
    }
    return std::nullopt;
}

std::string appendCommand(std::string_view canvas, const KVStroke& stroke) {
    std::string line;
    appendHead(line, canvas, CommandKind::Append);
    stroke.appendTo(line);
    return line;
}

std::string deleteCommand(std::string_view canvas, KVStroke stroke) {
    std::string line;
    appendDelete(line, canvas, std::move(stroke));
    return line;
}

std::string getStrokesCommand(std::string_view canvas) {
    std::string line;
    appendHead(line, canvas, CommandKind::GetStrokes);
    return line;
}

std::string searchCanvasListCommand(std::string_view canvas, std::string_view nickname) {
    std::string line;
    appendHead(line, canvas, CommandKind::SearchCanvasList);
    line.append(kNicknamePrefix);
    line.append(nickname);
    return line;
}

std::string previewCommand(std::string_view canvas, const KVStroke& points, std::size_t first) {
    std::string line(canvas);
    line.append(kSeparator);
    line.append(kPreviewWord);
    line.append(kSeparator);
    // The stroke's text follows the number directly, and readPreview accepts the line only if that
    // text begins with a space.
    line.append(std::to_string(first));
    points.appendTo(line);
    return line;
}

std::optional<Preview> readPreview(std::string_view argument) {
    constexpr std::size_t kMaxDigits = 9;
    std::size_t digits = 0;
    std::size_t first = 0;
    while (digits < argument.size() && argument[digits] >= '0' && argument[digits] <= '9') {
        // A tenth digit is refused before it is added, so the index stays at or below 999999999
        // and cannot overflow.
        if (digits == kMaxDigits) return std::nullopt;
        first = first * 10 + std::size_t(argument[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits == argument.size() || argument[digits] != ' ') return std::nullopt;
    // The space is passed on as part of the stroke's text, matching how previewCommand wrote it.
    return Preview{first, KVStroke(argument.substr(digits))};
}

std::string presenceData(const Presence& presence) {
    // The full count is sent even when the names are cut at kMaxPresenceUsers, so it can exceed
    // the number of names.
    std::string data = std::to_string(presence.watchers);
    const std::size_t shown = std::min(presence.users.size(), kMaxPresenceUsers);
    for (std::size_t i = 0; i < shown; ++i) {
        data.push_back(' ');
        data.append(presence.users[i]);
    }
    return data;
}

std::optional<Presence> readPresence(std::string_view data) {
    constexpr std::size_t kMaxDigits = 12;
    std::size_t digits = 0;
    Presence presence;
    while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9') {
        if (digits == kMaxDigits) return std::nullopt;
        presence.watchers = presence.watchers * 10 + std::size_t(data[digits] - '0');
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    std::size_t at = digits;
    while (at < data.size() && presence.users.size() < kMaxPresenceUsers) {
        // Here "at" stands on the space before a name. In "2 a@x b@y" it starts at 1, the next
        // space is at 5, and the name between is "a@x". Searching from at + 1 makes every pass
        // advance, even over doubled spaces.
        const std::size_t end = std::min(data.find(' ', at + 1), data.size());
        const std::string_view user = data.substr(at + 1, end - at - 1);
        // A name that fails the check is left out without spoiling the others.
        if (data[at] == ' ' && userIdFault(user) == IdFault::None)
            presence.users.emplace_back(user);
        at = end;
    }
    return presence;
}

std::string_view nicknameOfUserId(std::string_view user) {
    // The last "@" is the one that counts, so "a@b@1" gives "a@b"; an id without one is returned
    // whole.
    const std::size_t at = user.rfind('@');
    return at == std::string_view::npos ? user : user.substr(0, at);
}

// Only the first two separators cut the line, so the argument may hold more: "c1: append: k: v"
// gives "c1", "append" and "k: v". The parts are views into the line, which must outlive them, and
// the word is not checked here.
std::optional<CommandParts> splitCommandLine(std::string_view line) {
    const std::size_t canvasEnd = line.find(kSeparator);
    if (canvasEnd == std::string_view::npos) return std::nullopt;
    const std::size_t wordStart = canvasEnd + kSeparator.size();
    const std::size_t wordEnd = line.find(kSeparator, wordStart);
    if (wordEnd == std::string_view::npos) return std::nullopt;
    return CommandParts{line.substr(0, canvasEnd), line.substr(wordStart, wordEnd - wordStart),
                        line.substr(wordEnd + kSeparator.size())};
}

std::optional<std::string_view> searchNickname(std::string_view argument) {
    // A missing prefix gives nullopt, while a prefix with nothing after it gives an empty
    // nickname; callers can tell the two apart.
    if (argument.substr(0, kNicknamePrefix.size()) != kNicknamePrefix) return std::nullopt;
    return argument.substr(kNicknamePrefix.size());
}

void appendStrokeReply(std::string& out, std::string_view canvas, std::string_view stored) {
    appendHead(out, canvas, CommandKind::Append);
    out.append(stored);
    out.push_back('\n');
}

void appendStrokeReplies(std::string& out, std::string_view canvas,
                         const std::vector<std::string>& stored) {
    // A get_strokes reply may hold a whole canvas: one allocation for all of it.
    const std::size_t head =
        canvas.size() + commandWord(CommandKind::Append).size() + 2 * kSeparator.size() + 1;
    // Starts from what the buffer already holds, since replies are appended to it; the final 1 in
    // head is the newline.
    std::size_t size = out.size();
    for (const std::string& s : stored) size += head + s.size();
    out.reserve(size);
    for (const std::string& s : stored) appendStrokeReply(out, canvas, s);
}

void appendDeleteReply(std::string& out, std::string_view canvas, std::string_view stored) {
    // The stored text is parsed into a stroke again so that its points can be dropped before
    // writing.
    appendDelete(out, canvas, KVStroke(stored));
    out.push_back('\n');
}

void appendCanvasIdReply(std::string& out, std::string_view canvas) {
    out.append(canvas);
    out.push_back('\n');
}

// The order decides: a line holding both markers counts as a stroke. A non-empty line without a
// space is a canvas id, so "c1: get_strokes: " and an empty line are both Nothing.
ReplyLine readReplyLine(std::string_view line) {
    if (holdsMarker(line, CommandKind::Append)) return ReplyLine::Stroke;
    if (holdsMarker(line, CommandKind::Delete)) return ReplyLine::Reload;
    if (!line.empty() && line.find(' ') == std::string_view::npos) return ReplyLine::CanvasId;
    return ReplyLine::Nothing;
}

}  // namespace protocol
