// The text protocol between the app and kelvaro-server, written once: the command words, the
// four command lines, the split of a line into canvas id, word and argument, the reply lines
// and how a client reads them; and its HTTP side (ProtocolHttp.cpp): the header fields, the
// URL paths built and parsed, percent-encoding, and the rules for canvas and user ids. Pure
// text over the stroke model, no platform code: the sync agent, the nickname screen, the
// browser's entry point, the server's parser, routes and handlers, and the tests all use it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/KVStroke.h"

namespace protocol {

enum class CommandKind { Append, Delete, GetStrokes, SearchCanvasList };
inline constexpr CommandKind kCommandKinds[] = {CommandKind::Append, CommandKind::Delete,
                                                CommandKind::GetStrokes,
                                                CommandKind::SearchCanvasList};

// The word of a command as it stands in a line.
std::string_view commandWord(CommandKind kind);
// The command a word names, compared exactly; nothing for a word of no command.
std::optional<CommandKind> commandKind(std::string_view word);

// Command lines: "<canvas id>: <word>: <argument>", with no line end. The canvas id is used as
// given; the caller makes sure it is not empty.
std::string appendCommand(std::string_view canvas, const KVStroke& stroke);
// The stroke's text with both point lists left out: its key alone names the stroke.
std::string deleteCommand(std::string_view canvas, KVStroke stroke);
std::string getStrokesCommand(std::string_view canvas);
std::string searchCanvasListCommand(std::string_view canvas, std::string_view nickname);

// The argument of search_canvas_list is this prefix and the nickname, with no space between.
inline constexpr std::string_view kNicknamePrefix = "nickname:";

// Strokes in progress. A painter posts the points its stroke has gained since its last preview,
// as one line "<canvas>: preview: <first> <stroke text>": the stroke text carries the painter's
// user id, the time the stroke began as its client_time (the finished stroke is stamped when it
// ends, so a painter's finished stroke stands in for the previews it began before), its pen and
// layer with the new points alone, and <first> is the index of the first of them in the whole
// stroke. A preview without points says that the stroke is still being drawn. Nothing of it is
// stored; the server hands it on to the canvas's watchers, and a watcher that missed one draws
// on from where its points go on.
inline constexpr std::string_view kPreviewWord = "preview";
inline constexpr std::size_t kMaxPreviewBytes = 16384;  // a whole line, the canvas id included
struct Preview {
    std::size_t first = 0;
    KVStroke stroke;
};
std::string previewCommand(std::string_view canvas, const KVStroke& points, std::size_t first);
// The preview of a preview line's argument; nothing when it does not begin with the index of
// its first point (decimal digits, at most nine, then a space).
std::optional<Preview> readPreview(std::string_view argument);

// A command line cut at its first ": " and at the next one after it. The canvas id therefore
// ends at the first ": " (it may hold a ":"), and the argument is all the rest.
struct CommandParts {
    std::string_view canvas;
    std::string_view word;
    std::string_view argument;
};
// Nothing when the line holds fewer than two separators.
std::optional<CommandParts> splitCommandLine(std::string_view line);
// The nickname of a search_canvas_list argument; nothing when the prefix is missing.
std::optional<std::string_view> searchNickname(std::string_view argument);

// Reply lines, each ending in "\n". `stored` is a stroke text as the server keeps it; it begins
// with a space of its own.
// "<canvas>: append: <stored>", read by the client as that stroke.
void appendStrokeReply(std::string& out, std::string_view canvas, std::string_view stored);
// One append reply line for each stored text, in order.
void appendStrokeReplies(std::string& out, std::string_view canvas,
                         const std::vector<std::string>& stored);
// "<canvas>: delete: <stored without its points>", telling the client to reload the canvas.
void appendDeleteReply(std::string& out, std::string_view canvas, std::string_view stored);
// "<canvas>" alone, a canvas id that a search found.
void appendCanvasIdReply(std::string& out, std::string_view canvas);

// What a client makes of one reply line, by the first test that matches: a line holding
// " append: " anywhere is a stroke (the whole line, prefix included, is its stroke text); else
// one holding " delete: " asks for a reload of the canvas; else a line that is not empty and
// holds no space is a canvas id (the whole line, a "\r" included); any other line is nothing.
enum class ReplyLine { Stroke, Reload, CanvasId, Nothing };
ReplyLine readReplyLine(std::string_view line);

// Calls visit(line) for each line of a reply, in order. A reply is cut at every "\n" and
// nothing else is removed; the piece after the last "\n" is a line too, so an empty reply is
// one empty line and "\n" is two.
template <class Visit>
void forEachReplyLine(std::string_view reply, Visit&& visit) {
    std::size_t position = 0;
    for (;;) {
        const std::size_t end = reply.find('\n', position);
        if (end == std::string_view::npos) {
            visit(reply.substr(position));
            return;
        }
        visit(reply.substr(position, end - position));
        position = end + 1;
    }
}

// The change stream's event types: changes (the default type, reply lines as data, each with
// the id to resume after), watcher counts, previews (data: a preview line) and presence. A
// client takes what it knows and passes over the rest; only changes carry an id.
inline constexpr std::string_view kChangeEvent = "message";
inline constexpr std::string_view kWatchersEvent = "watchers";
inline constexpr std::string_view kPreviewEvent = "preview";
inline constexpr std::string_view kPresenceEvent = "presence";

// Who is on a canvas: how many streams watch it, and the user ids those streams named, each
// once, sorted, at most kMaxPresenceUsers of them. Its data: "<watchers>" and " <user id>" for
// each user.
inline constexpr std::size_t kMaxPresenceUsers = 64;
struct Presence {
    std::size_t watchers = 0;
    std::vector<std::string> users;
};
std::string presenceData(const Presence& presence);
// Nothing when the data does not begin with a count; tokens that cannot be user ids are passed
// over.
std::optional<Presence> readPresence(std::string_view data);
// The nickname that a user id was made from ("<nickname>@<digits>"): all before its last "@";
// the whole id when it holds none.
std::string_view nicknameOfUserId(std::string_view user);

// The HTTP side.

// Header fields. A request names the user id its client speaks for; a get_strokes reply
// carries the canvas's sequence number, the point to start its change stream from; a picture
// names the sequence number it shows, and says when it may be older than the canvas ("1").
inline constexpr std::string_view kUserHeader = "Kelvaro-User";
inline constexpr std::string_view kSeqHeader = "Kelvaro-Seq";
inline constexpr std::string_view kPictureSeqHeader = "Kelvaro-Picture-Seq";
inline constexpr std::string_view kPictureStaleHeader = "Kelvaro-Picture-Stale";

// The one line of the 403 that refuses a request naming a user id that is not the caller's
// (bound to another secret, or open to clients that send none): nothing was changed, and the
// client goes on under a fresh id. isUserIdTaken: whether a reply is that refusal.
inline constexpr std::string_view kUserIdTaken = "user id taken";
bool isUserIdTaken(long status, std::string_view body);

// Every byte but letters, digits and "-._~@" as "%XX" with upper-case digits, so that no id
// can reach another path segment, a query or a fragment.
std::string percentEncoded(std::string_view bytes);
// "%XY" with two hexadecimal digits (either case) is the byte 0xXY; any other "%" stands for
// itself, so that no path is refused for its escapes.
std::string percentDecoded(std::string_view encoded);

// Paths below the server's base URL, without a leading "/", the canvas id percent-encoded:
// "canvas/<id>/events" (its change stream), "canvas/<id>/preview" (where strokes in progress
// are posted), "canvas/<id>.png" (its picture), and "#<id>" (the canvas in the app's page that
// the server serves).
std::string eventsPath(std::string_view canvas);
std::string previewPath(std::string_view canvas);
std::string picturePath(std::string_view canvas);
std::string appLinkFragment(std::string_view canvas);
// A link as "Copy link" makes it, "<server URL>#<canvas id, percent-encoded>", read back: the
// server's base URL (http or https with a host, no query; "/" added when it ends without one)
// and the canvas id, which passes canvasIdFault. Nothing for any other text.
struct AppLink {
    std::string server;
    std::string canvas;
    bool operator==(const AppLink&) const = default;
};
std::optional<AppLink> readAppLink(std::string_view link);
// The canvas id of a request path (the target without its leading "/" and, for the change
// stream, without its query), percent-decoded; nothing for a path of another shape. A change
// stream's id is never empty in the path, a picture's may be.
std::optional<std::string> eventsPathCanvas(std::string_view path);
std::optional<std::string> previewPathCanvas(std::string_view path);
std::optional<std::string> picturePathCanvas(std::string_view path);

// Canvas ids and user ids: 1 to kMaxIdBytes bytes, none a space or a control character (they
// split tokens, break lines or hide in logs and terminals); a canvas id is not "points" either.
inline constexpr std::size_t kMaxIdBytes = 256;
bool mayStandInAnId(char c);
enum class IdFault { None, Empty, TooLong, SpaceOrControl, Reserved };
IdFault canvasIdFault(std::string_view canvas);
IdFault userIdFault(std::string_view user);
// What is wrong with an id in one line without line end, as the server answers it, naming the
// id as `name` ("the canvas id"); empty for a usable id.
std::string idProblem(IdFault fault, std::string_view name);
std::string canvasIdProblem(std::string_view canvas);
std::string userIdProblem(std::string_view user);

}  // namespace protocol
