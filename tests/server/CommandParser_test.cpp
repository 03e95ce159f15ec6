/*
 * Checks how one command line or one preview line is turned into a value or a refusal.
 * parseCommandLine and parsePreviewLine each give a variant, and the tests look at which
 * alternative it holds. Good command lines go through accepted(), which unwraps the Command; bad
 * lines stand in tables that pair a body with the status and message expected. Malformed text and
 * overlong ids expect 400, while a body, point count or preview over its size limit expects 413.
 */
#include "server/protocol/CommandParser.h"

#include <gtest/gtest.h>

namespace kvserver {

namespace {

// The leading space belongs to the stroke: toString() must give it back, and in "preview: 4" +
// kStroke it ends the index. The size test counts on exactly three points.
const std::string kStroke =
    " client_time:1268645412345 server_time:0 user_name:kiwi@20100315092805120 "
    "pen_properties:color=ff000000,width=3,density=128 layer:0 points: 10-20 11-22 13-25";

// Unwraps a line that should parse. ADD_FAILURE is used because a fatal assertion cannot stand in
// a function that returns a value; the test therefore goes on with an empty Command, and later
// checks may fail as well.
Command accepted(std::string_view body, Limits limits = {}) {
    ParsedCommand parsed = parseCommandLine(body, limits);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
        ADD_FAILURE() << "refused (" << refusal->status << " " << refusal->message << "): " << body;
        return {};
    }
    return std::get<Command>(parsed);
}

TEST(CommandParser, ReadsTheFourCommands) {
    Command append = accepted("kiwi@20100315092805121: append: " + kStroke);
    EXPECT_EQ(append.kind, CommandKind::Append);
    EXPECT_EQ(append.canvas, "kiwi@20100315092805121");
    EXPECT_EQ(append.stroke.toString(), kStroke);

    Command remove = accepted("c:1: delete: " + kStroke);
    EXPECT_EQ(remove.kind, CommandKind::Delete);
    EXPECT_EQ(remove.canvas, "c:1");  // the canvas id ends at the first ": ", not at ":"
    EXPECT_EQ(remove.stroke.client_time, 1268645412345);
    // The line carried three points, but a delete comes out with none, while fields such as
    // client_time are kept.
    EXPECT_TRUE(remove.stroke.points_x.empty());

    // The ": " after the command is required even with nothing behind it; the same line without it
    // is refused below.
    EXPECT_EQ(accepted("kiwi@1: get_strokes: ").kind, CommandKind::GetStrokes);

    Command search = accepted("kiwi@1: search_canvas_list: nickname:lemon");
    EXPECT_EQ(search.kind, CommandKind::SearchCanvasList);
    EXPECT_EQ(search.nickname, "lemon");
    // An empty nickname is a valid search; only a missing "nickname:" is refused.
    EXPECT_EQ(accepted("kiwi@1: search_canvas_list: nickname:").nickname, "");
    // A user id of the longest length still goes through.
    EXPECT_EQ(accepted("k@1: append:  user_name:" + std::string(256, 'u') + " points: 1-2")
                  .stroke.user_name.size(),
              256u);
}

// Each row gives a fragment of the message, so the rest of its wording may change. The NUL row
// adds '\0' as a char, because a literal converted from const char* would end there.
TEST(CommandParser, RefusesBadCommandLinesWithAClearMessage) {
    // One byte over the longest canvas id, which is 256 bytes.
    const std::string longCanvas(257, 'c');
    const struct {
        std::string body;
        int status;
        const char* message;
    } cases[] = {
        {"", 400, "not a command line"},
        {"kiwi@1 append", 400, "not a command line"},
        {"kiwi@1: get_strokes", 400, "not a command line"},
        {"kiwi@1: append: " + kStroke + "\n", 400, "line break"},
        {"kiwi@1: append: " + kStroke + "\r", 400, "line break"},
        {"kiwi@1: get_strokes: \nkiwi@1: get_strokes: ", 400, "line break"},
        {std::string("kiwi@1: append: ") + '\0' + kStroke, 400, "NUL"},
        {": get_strokes: ", 400, "canvas id is empty"},
        {"ki wi: get_strokes: ", 400, "space or a control"},
        {"ki\twi: get_strokes: ", 400, "space or a control"},
        {"ki\x7fwi: get_strokes: ", 400, "space or a control"},
        {longCanvas + ": get_strokes: ", 400, "longer than 256 bytes"},
        {"points: append: " + kStroke, 400, "cannot stand before a stroke"},
        {"kiwi@1: paint: " + kStroke, 400, "unknown command"},
        {"kiwi@1: Append: " + kStroke, 400, "unknown command"},
        {"kiwi@1: append: ", 400, "no user_name"},
        {"kiwi@1: append:  client_time:5 points: 1-2", 400, "no user_name"},
        {"kiwi@1: append:  user_name:a\tb points: 1-2", 400, "user_name holds a space"},
        {"kiwi@1: delete:  client_time:5 points:", 400, "no user_name"},
        {"kiwi@1: append:  user_name:" + std::string(257, 'u') + " points: 1-2", 400,
         "user_name is longer than 256 bytes"},
        {"kiwi@1: delete:  user_name:" + std::string(100000, 'u') + " client_time:5", 400,
         "user_name is longer than 256 bytes"},
        {"kiwi@1: search_canvas_list: lemon", 400, "nickname:"},
    };
    for (const auto& c : cases) {
        ParsedCommand parsed = parseCommandLine(c.body, Limits{});
        const Refusal* refusal = std::get_if<Refusal>(&parsed);
        // Must be fatal: the next lines dereference the pointer, which is null when the line was
        // accepted.
        ASSERT_NE(refusal, nullptr) << "accepted: " << c.body;
        EXPECT_EQ(refusal->status, c.status) << c.body;
        EXPECT_NE(refusal->message.find(c.message), std::string::npos)
            << c.body << " gave: " << refusal->message;
        // Holds also for the rows whose body has a line break, so a message must not echo that
        // break.
        EXPECT_EQ(refusal->message.find('\n'), std::string::npos);
    }
}

// The two messages that name the protocol's words, byte for byte as clients see them.
TEST(CommandParser, NamesTheProtocolsWordsInItsMessages) {
    const struct {
        std::string body, message;
    } cases[] = {
        {"kiwi@1: draw: x",
         "unknown command: expected append, delete, get_strokes or search_canvas_list"},
        {"kiwi@1: search_canvas_list: lemon", "search_canvas_list expects \"nickname:<nickname>\""},
    };
    for (const auto& c : cases) {
        ParsedCommand parsed = parseCommandLine(c.body, Limits{});
        ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << c.body;
        EXPECT_EQ(std::get<Refusal>(parsed).message, c.message);
    }
}

TEST(CommandParser, EnforcesTheSizeLimits) {
    Limits limits;
    limits.max_body = 200;
    limits.max_points = 3;
    // Three points against max_points = 3: the limit itself is still allowed.
    EXPECT_EQ(accepted("kiwi@1: append: " + kStroke, limits).stroke.points_x.size(), 3u);
    // With the fourth point the body is 16 + 157 + 4 = 177 bytes, below max_body, so only the
    // number of points can cause this 413.
    const auto tooMany = parseCommandLine("kiwi@1: append: " + kStroke + " 1-1", limits);
    ASSERT_TRUE(std::holds_alternative<Refusal>(tooMany));
    EXPECT_EQ(std::get<Refusal>(tooMany).status, 413);
    EXPECT_NE(std::get<Refusal>(tooMany).message.find("4 points, more than 3"), std::string::npos);
    // A delete names a stroke; its points, if any, do not count.
    EXPECT_EQ(accepted("kiwi@1: delete: " + kStroke + " 1-1", limits).kind, CommandKind::Delete);
    // 201 bytes without any ": " would be 400 as "not a command line"; expecting 413 fixes that
    // size is judged before form.
    const auto tooLong = parseCommandLine(std::string(201, 'x'), limits);
    ASSERT_TRUE(std::holds_alternative<Refusal>(tooLong));
    EXPECT_EQ(std::get<Refusal>(tooLong).status, 413);
}

// The body of a preview: one preview line of the path's canvas, short, naming a usable user.
TEST(CommandParser, ReadsPreviewLinesOfTheirCanvasOnly) {
    const std::string line = "kiwi@1: preview: 4" + kStroke;
    const ParsedPreview ok = parsePreviewLine(line, "kiwi@1");
    ASSERT_TRUE(std::holds_alternative<protocol::Preview>(ok));
    EXPECT_EQ(std::get<protocol::Preview>(ok).first, 4u);
    EXPECT_EQ(std::get<protocol::Preview>(ok).stroke.user_name, "kiwi@20100315092805120");

    // Padded to the longest line with the points' separators.
    const std::string longest = line + std::string(protocol::kMaxPreviewBytes - line.size(), ' ');
    // Exactly kMaxPreviewBytes long and accepted; the first row below adds one space and is
    // refused.
    EXPECT_TRUE(std::holds_alternative<protocol::Preview>(parsePreviewLine(longest, "kiwi@1")));
    // The NUL row passes its length, 18 visible characters plus the NUL = 19, since the string
    // would otherwise stop before the NUL.
    const struct {
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {longest + " ", 413, "longer than 16384 bytes"},
        {line + "\n", 400, "line break: send one preview line"},
        {line + "\r", 400, "line break"},
        {std::string("kiwi@1: preview: 4\0", 19) + kStroke, 400, "NUL byte"},
        {"fig@1: preview: 4" + kStroke, 400, "another canvas"},
        {"kiwi@1: append: " + kStroke, 400, "not a preview line"},
        {"kiwi@1 preview 4" + kStroke, 400, "not a preview line"},
        {"kiwi@1: preview: " + kStroke, 400, "index of its first point"},
        {"kiwi@1: preview: 4x" + kStroke, 400, "index of its first point"},
        {"kiwi@1: preview: 4 points: 1-2", 400, "no user_name"},
        {"kiwi@1: preview: 4 user_name:a\x01b points: 1-2", 400, "user_name"},
    };
    for (const auto& c : cases) {
        // The canvas stays "kiwi@1" for each row, so the well-formed "fig@1" line is refused for
        // its canvas alone.
        const ParsedPreview parsed = parsePreviewLine(c.body, "kiwi@1");
        ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << c.body;
        EXPECT_EQ(std::get<Refusal>(parsed).status, c.status) << c.body;
        EXPECT_NE(std::get<Refusal>(parsed).message.find(c.message), std::string::npos)
            << std::get<Refusal>(parsed).message;
    }
}

}  // namespace

}  // namespace kvserver
