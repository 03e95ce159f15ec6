/*
 * Holds the text protocol between client and server to exact strings: expected lines fix what the
 * builders write, and tables of input and result fix what the readers accept. The round trips feed
 * a builder's output straight to its reader, so a change on one side alone fails. One stroke is
 * kept twice, as the record text kStroke and as the object from drawn(), and the two must change
 * together. A whole reply goes through cut() first, because readReplyLine judges a single line.
 */
#include "Classes/Protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace protocol {

namespace {

// The record text begins with a space of its own, so two spaces follow "append:" on the wire.
const std::string kStroke =
    " client_time:1268645412345 server_time:0 user_name:kiwi@20100315092805120 "
    "pen_properties:color=ff000000,width=3,density=128 layer:0 points: 10-20 11-22 13-25";

// Sets just the fields that differ from a new KVStroke. The server_time, layer and pen properties
// in kStroke come from the defaults, so changing a default breaks the comparisons with that text.
KVStroke drawn() {
    KVStroke s;
    s.client_time = 1268645412345;
    s.user_name = "kiwi@20100315092805120";
    s.points_x = {10, 11, 13};
    s.points_y = {20, 22, 25};
    return s;
}

std::vector<std::string> cut(std::string_view reply) {
    std::vector<std::string> out;
    forEachReplyLine(reply, [&](std::string_view line) { out.emplace_back(line); });
    return out;
}

// The bytes on the wire, exactly: the server and every client depend on them.
TEST(Protocol, BuildsTheFourCommandLines) {
    // A delete line repeats the fields of the append line but carries no points: its record ends
    // at "points:".
    const std::string canvas = "kiwi@20100315092805121";
    const struct {
        std::string built, expected;
    } cases[] = {
        {appendCommand(canvas, drawn()), "kiwi@20100315092805121: append: " + kStroke},
        {deleteCommand(canvas, drawn()),
         "kiwi@20100315092805121: delete:  client_time:1268645412345 server_time:0 "
         "user_name:kiwi@20100315092805120 pen_properties:color=ff000000,width=3,density=128 "
         "layer:0 points:"},
        {getStrokesCommand(canvas), "kiwi@20100315092805121: get_strokes: "},
        {searchCanvasListCommand(canvas, "lemon"),
         "kiwi@20100315092805121: search_canvas_list: nickname:lemon"},
        {searchCanvasListCommand(canvas, ""),
         "kiwi@20100315092805121: search_canvas_list: nickname:"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(Protocol, WritesReplyLinesTheClientReads) {
    std::string out;
    appendStrokeReply(out, "kiwi@1", kStroke);
    appendDeleteReply(out, "kiwi@1", kStroke);
    // Reply lines end with a line feed, which the command lines lack. appendDeleteReply is given
    // the full record and still leaves out the points.
    EXPECT_EQ(out, "kiwi@1: append: " + kStroke + "\n" +
                       "kiwi@1: delete:  client_time:1268645412345 server_time:0 "
                       "user_name:kiwi@20100315092805120 "
                       "pen_properties:color=ff000000,width=3,density=128 layer:0 points:\n");
    // The client reads an append line whole with the stroke reader.
    EXPECT_TRUE(KVStroke(out.substr(0, out.find('\n'))).sameRecordAs(KVStroke(kStroke)));

    std::string lines = "before\n";
    appendStrokeReplies(lines, "c@1", {" client_time:1", " client_time:2"});
    appendCanvasIdReply(lines, "lemon@2");
    EXPECT_EQ(lines, "before\nc@1: append:  client_time:1\nc@1: append:  client_time:2\nlemon@2\n");
}

// Every line a builder writes is read back as what it means.
TEST(Protocol, WhatIsWrittenReadsBackAsItWasMeant) {
    const KVStroke stroke = drawn();
    // A canvas id may hold a colon: the split needs a colon followed by a space, so the first cut
    // falls after the 1.
    const std::string appendLine = appendCommand("c:1", stroke);
    const std::optional<CommandParts> append = splitCommandLine(appendLine);
    ASSERT_TRUE(append);
    EXPECT_EQ(append->canvas, "c:1");
    EXPECT_EQ(commandKind(append->word), CommandKind::Append);
    EXPECT_TRUE(KVStroke(append->argument).sameRecordAs(stroke));

    const std::string searchLine = searchCanvasListCommand("c", "x");
    const std::optional<CommandParts> search = splitCommandLine(searchLine);
    ASSERT_TRUE(search);
    EXPECT_EQ(commandKind(search->word), CommandKind::SearchCanvasList);
    EXPECT_EQ(searchNickname(search->argument), "x");

    for (const CommandKind kind : kCommandKinds) EXPECT_EQ(commandKind(commandWord(kind)), kind);

    std::string reply;
    appendStrokeReply(reply, "c", stroke.toString());
    appendDeleteReply(reply, "c", stroke.toString());
    appendCanvasIdReply(reply, "lemon@2");
    const std::vector<std::string> lines = cut(reply);
    // Three replies give four lines, because the feed that ends the last reply leaves an empty
    // line behind it.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(readReplyLine(lines[0]), ReplyLine::Stroke);
    // The line still has "c: append:" in front. The stroke reader passes over tokens whose key it
    // does not know, so the prefix need not be cut off.
    EXPECT_TRUE(KVStroke(lines[0]).sameRecordAs(stroke));
    EXPECT_EQ(readReplyLine(lines[1]), ReplyLine::Reload);
    EXPECT_EQ(readReplyLine(lines[2]), ReplyLine::CanvasId);
    EXPECT_EQ(readReplyLine(lines[3]), ReplyLine::Nothing);
}

// A separator is a colon followed by a space. In "c:1: delete: x: y" the cuts fall after "c:1" and
// "delete", and the third separator stays in the argument "x: y". Parts may be empty, but a line
// with fewer than two separators gives nothing.
TEST(Protocol, SplitsACommandLineAtItsFirstTwoSeparators) {
    const struct {
        std::string_view line;
        bool split;
        std::string_view canvas, word, argument;
    } cases[] = {
        {"c@1: append:  client_time:5", true, "c@1", "append", " client_time:5"},
        {"c:1: delete: x: y", true, "c:1", "delete", "x: y"},
        {"c@1: get_strokes: ", true, "c@1", "get_strokes", ""},
        {": : ", true, "", "", ""},
        {"c@1: get_strokes", false, "", "", ""},
        {"c@1:get_strokes: ", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        const std::optional<CommandParts> parts = splitCommandLine(c.line);
        ASSERT_EQ(parts.has_value(), c.split) << c.line;
        if (!parts) continue;
        EXPECT_EQ(parts->canvas, c.canvas) << c.line;
        EXPECT_EQ(parts->word, c.word) << c.line;
        EXPECT_EQ(parts->argument, c.argument) << c.line;
    }
    EXPECT_EQ(commandKind("Append"), std::nullopt);
    EXPECT_EQ(commandKind("append "), std::nullopt);
    // An empty nickname is a valid answer, distinct from nullopt, which means that the key is not
    // there.
    EXPECT_EQ(searchNickname("nickname:"), "");
    EXPECT_EQ(searchNickname("nick:lemon"), std::nullopt);
    EXPECT_EQ(searchNickname("nickname: lemon"), " lemon");
}

// The order of the tests decides. The word "append:" with a space on both sides makes a Stroke
// wherever it stands, then "delete:" likewise makes a Reload, then a line that is not empty and
// has no space is a CanvasId. So "c: delete: x append: client_time:6" is a Stroke, and "append:
// append: " is one because its second word has a space before it. A carriage return is no space,
// so "lemon@2\r" reads as an id.
TEST(Protocol, ReadsAReplyLineByTheFirstTestThatMatches) {
    const struct {
        std::string_view line;
        ReplyLine read;
    } cases[] = {
        {"c: append:  client_time:5", ReplyLine::Stroke},
        {"zz append: client_time:5 points: 1-2", ReplyLine::Stroke},
        {"c: delete: x append: client_time:6", ReplyLine::Stroke},  // both markers
        {"xappend: y append: z", ReplyLine::Stroke},                // the second one counts
        {"append: append: ", ReplyLine::Stroke},
        {"c: delete: ", ReplyLine::Reload},
        {"anything delete: at all", ReplyLine::Reload},
        {"lemon@20100314205001008", ReplyLine::CanvasId},
        {"lemon@2\r", ReplyLine::CanvasId},
        {"append", ReplyLine::CanvasId},
        {"append:", ReplyLine::CanvasId},
        {"", ReplyLine::Nothing},
        {"two words", ReplyLine::Nothing},
        {"append: x", ReplyLine::Nothing},    // no space before the word
        {"x append:y", ReplyLine::Nothing},   // no space after the colon
        {"x Append: y", ReplyLine::Nothing},  // words are compared exactly
        {"x deleted: y", ReplyLine::Nothing},
        {" ", ReplyLine::Nothing},
    };
    for (const auto& c : cases) EXPECT_EQ(readReplyLine(c.line), c.read) << c.line;
}

// The count of lines is the count of line feeds plus one: "a\r\n\nb\n" holds three and yields
// four, the last one empty. An empty reply still yields one empty line.
TEST(Protocol, CutsAReplyAtEveryLineFeedAndNothingElse) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(cut(""), Lines{""});
    EXPECT_EQ(cut("\n"), (Lines{"", ""}));
    EXPECT_EQ(cut("a"), Lines{"a"});
    EXPECT_EQ(cut("a\nb"), (Lines{"a", "b"}));
    EXPECT_EQ(cut("a\r\n\nb\n"), (Lines{"a\r", "", "b", ""}));
}

// What the app sends is what the server's routes read back, for any id a link may carry.
TEST(Protocol, BuildsPathsThatParseBackToTheCanvasId) {
    // Encoding the slash keeps an id such as "a/b/events" within one path segment, so its own
    // "/events" is not taken for the end of the route. The last id needs the explicit length 4,
    // because a string made from the bare literal would stop before the zero byte.
    const struct {
        std::string id, encoded;
    } cases[] = {
        {"kiwi@20100315092805120", "kiwi@20100315092805120"},
        {"Az09-._~", "Az09-._~"},
        {"a:b@c", "a%3Ab@c"},
        {"100%", "100%25"},
        {"a/b/events", "a%2Fb%2Fevents"},
        {"x.png#y?z", "x.png%23y%3Fz"},
        {"a b+c", "a%20b%2Bc"},
        {"!*'()", "%21%2A%27%28%29"},
        {"\xC3\xA9\x01\x7f\xff", "%C3%A9%01%7F%FF"},
        {std::string("nul\0", 4), "nul%00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncoded(c.id), c.encoded) << c.id;
        EXPECT_EQ(percentDecoded(c.encoded), c.id) << c.encoded;
        EXPECT_EQ(eventsPath(c.id), "canvas/" + c.encoded + "/events");
        EXPECT_EQ(picturePath(c.id), "canvas/" + c.encoded + ".png");
        EXPECT_EQ(appLinkFragment(c.id), "#" + c.encoded);
        EXPECT_EQ(previewPath(c.id), "canvas/" + c.encoded + "/preview");
        EXPECT_EQ(eventsPathCanvas(eventsPath(c.id)), c.id) << c.encoded;
        EXPECT_EQ(previewPathCanvas(previewPath(c.id)), c.id) << c.encoded;
        EXPECT_EQ(picturePathCanvas(picturePath(c.id)), c.id) << c.encoded;
    }
    // Decoding takes lowercase digits too, and an escape cut short, like the final "%a", stays as
    // it is.
    EXPECT_EQ(percentDecoded("%e9%C3%a"), "\xE9\xC3%a");
    // The routes differ on an empty id: the events path gives nullopt, while the picture path
    // gives an empty string, which counts as a match.
    EXPECT_EQ(eventsPathCanvas("canvas//events"), std::nullopt);
    EXPECT_EQ(picturePathCanvas("canvas/.png"), "");
    EXPECT_EQ(picturePathCanvas("/canvas/a.png"), std::nullopt);
}

// The inverse of the link "Copy link" makes: any id it may carry comes back, anything that is
// not a server and a usable id is nothing.
TEST(Protocol, ReadsTheServerAndTheCanvasOfALink) {
    const std::string id = "kiwi@20100315092805120";
    EXPECT_EQ(readAppLink("http://10.0.0.5:8080/" + appLinkFragment(id)),
              (AppLink{"http://10.0.0.5:8080/", id}));
    for (const std::string odd : {"a:b@c", "x.png#y?z", "100%", "\xC3\xA9"})
        EXPECT_EQ(readAppLink("https://paint.example/club/" + appLinkFragment(odd)),
                  (AppLink{"https://paint.example/club/", odd}))
            << odd;
    const struct {
        std::string link;
        std::optional<AppLink> read;
    } cases[] = {
        {"http://host:8080#" + id, AppLink{"http://host:8080/", id}},
        {"http://host/#kiwi%4020100315092805120", AppLink{"http://host/", id}},
        {"http://host/" + id, std::nullopt},
        {"host:8080/#" + id, std::nullopt},
        {"ftp://host/#" + id, std::nullopt},
        {"http:///#" + id, std::nullopt},
        {"http://host/?q=1#" + id, std::nullopt},
        {"http://ho st/#" + id, std::nullopt},
        {"http://host/#", std::nullopt},
        {"http://host/#points", std::nullopt},
        {"http://host/#a%20b", std::nullopt},
        {"http://host/#a%0Ab", std::nullopt},
        {"http://host/#" + std::string(kMaxIdBytes + 1, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readAppLink(c.link), c.read) << c.link;
}

TEST(Protocol, APreviewLineReadsBackAsItsFirstIndexAndPoints) {
    KVStroke points;
    points.client_time = 815;
    points.user_name = "kiwi@1";
    points.layer = 2;
    points.points_x = {10, 12};
    points.points_y = {20, -3};
    const std::string line = previewCommand("c@1", points, 7);
    // The 17 characters are 5 for "c@1: ", 9 for "preview: " and 3 for "7 c", so exactly one space
    // parts the index from client_time.
    EXPECT_EQ(line.substr(0, 17), "c@1: preview: 7 c");
    const std::optional<CommandParts> parts = splitCommandLine(line);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->word, kPreviewWord);
    const std::optional<Preview> read = readPreview(parts->argument);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, 7u);
    EXPECT_TRUE(read->stroke.sameRecordAs(points));
    EXPECT_EQ(readReplyLine(line), ReplyLine::Nothing);  // a client that knows no previews

    // An index without a stroke gives nothing, and so does a stroke without an index in front.
    for (const std::string_view bad : {"", "7", "x 1", " client_time:1", "1234567890 points:"})
        EXPECT_EQ(readPreview(bad), std::nullopt) << bad;
}

TEST(Protocol, PresenceReadsBackAndNamesNicknames) {
    const Presence presence{3, {"anna@1", "bert@2"}};
    EXPECT_EQ(presenceData(presence), "3 anna@1 bert@2");
    const std::optional<Presence> read = readPresence("3 anna@1 bert@2");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->watchers, 3u);
    EXPECT_EQ(read->users, presence.users);
    // The double space makes no empty user, and the name with a control character is dropped
    // without losing the one after it.
    EXPECT_EQ(readPresence("2  anna@1 \x01x bert@2")->users,
              (std::vector<std::string>{"anna@1", "bert@2"}));
    // The count is required and the names are not.
    EXPECT_EQ(readPresence("0")->users.size(), 0u);
    EXPECT_EQ(readPresence(""), std::nullopt);
    EXPECT_EQ(readPresence("anna@1"), std::nullopt);

    Presence many{100, {}};
    for (int i = 0; i < 100; ++i)
        many.users.push_back(std::string(1, 'p') + std::to_string(i) + "@1");
    // A list over the limit comes back shortened instead of being refused.
    EXPECT_EQ(readPresence(presenceData(many))->users.size(), kMaxPresenceUsers);

    // The nickname ends at the last "@", so it may hold one itself.
    EXPECT_EQ(nicknameOfUserId("anna@12345"), "anna");
    EXPECT_EQ(nicknameOfUserId("a@b@12345"), "a@b");
    EXPECT_EQ(nicknameOfUserId("plain"), "plain");
}

// The length counts bytes: 256 pass and 257 do not. "points" is refused for a canvas alone,
// because the canvas id opens an append line. In "points: append: client_time:5" the stroke reader
// would meet the token "points:" first and take everything after it for points, so client_time
// would never be read.
TEST(Protocol, TellsWhatKeepsATextFromBeingAnId) {
    const struct {
        std::string id;
        IdFault canvas, user;
    } cases[] = {
        {"kiwi@20100315092805120", IdFault::None, IdFault::None},
        {"l\xC3\xA9mon:1", IdFault::None, IdFault::None},
        {std::string(256, 'c'), IdFault::None, IdFault::None},
        {std::string(257, 'c'), IdFault::TooLong, IdFault::TooLong},
        {"", IdFault::Empty, IdFault::Empty},
        {"a b", IdFault::SpaceOrControl, IdFault::SpaceOrControl},
        {"a\x7f", IdFault::SpaceOrControl, IdFault::SpaceOrControl},
        {"points", IdFault::Reserved, IdFault::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canvasIdFault(c.id), c.canvas) << c.id;
        EXPECT_EQ(userIdFault(c.id), c.user) << c.id;
        EXPECT_EQ(canvasIdProblem(c.id).empty(), c.canvas == IdFault::None) << c.id;
        EXPECT_EQ(userIdProblem(c.id).empty(), c.user == IdFault::None) << c.id;
    }
    // The server answers with these words.
    EXPECT_EQ(canvasIdProblem(""), "the canvas id is empty");
    EXPECT_EQ(canvasIdProblem(std::string(257, 'c')), "the canvas id is longer than 256 bytes");
    EXPECT_EQ(userIdProblem("a\tb"), "the user id holds a space or a control character");
    EXPECT_EQ(canvasIdProblem("points"), "the canvas id \"points\" cannot stand before a stroke");
}

}  // namespace

}  // namespace protocol
