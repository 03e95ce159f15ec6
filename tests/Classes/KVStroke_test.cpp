/*
 * Checks how a stroke is written as a line of text and read back, how strokes are ordered and
 * filed in a history, and that copies of a record are independent. Fixed strings pin the written
 * form, and a table pins the reading of odd or damaged lines. The generator then feeds both
 * directions: random records must survive writing and reading, and random lines must give the same
 * record as the slower reference reader. Records are compared with sameRecordAs, which leaves the
 * extra field out of account.
 */
#include "Classes/KVStroke.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/Classes/StreamReference.h"

namespace {

// Written out again and not taken from the header, so that a change of the header's constant is
// noticed where the two are compared.
constexpr std::int64_t InitServerTime = 315360000000000;

// The second y is negative so that the text has to show a separator followed by a minus sign, as
// in 12--3. The server time stays at its default of 0.
KVStroke workedExample() {
    KVStroke s;
    s.client_time = 815;
    s.user_name = "kiwi";
    s.pen_properties.width = 5;
    s.pen_properties.density = 200;
    s.layer = 1;
    s.points_x = {10, 12};
    s.points_y = {20, -3};
    return s;
}

// Each piece starts with its own space, the first one included, and the colour is eight
// hexadecimal digits without a prefix, though the field itself is a signed number.
const char* const kWorkedText =
    " client_time:815 server_time:0 user_name:kiwi "
    "pen_properties:color=ff000000,width=5,density=200 layer:1 points: 10-20 12--3";

TEST(KVStrokeText, WorkedExampleBothWays) {
    EXPECT_EQ(workedExample().toString(), kWorkedText);
    EXPECT_TRUE(KVStroke(kWorkedText).sameRecordAs(workedExample()));
}

// Defaults are written out, not left off. An empty name leaves nothing between its colon and the
// space of the next piece, and a stroke without points ends right after the colon.
TEST(KVStrokeText, DefaultStrokeWritesEveryPiece) {
    EXPECT_EQ(KVStroke().toString(),
              " client_time:0 server_time:0 user_name: "
              "pen_properties:color=ff000000,width=3,density=128 layer:0 points:");
    KVStroke s;
    // The smallest 64-bit value is built by subtraction because 9223372036854775808 does not fit a
    // signed 64-bit literal.
    s.client_time = -9223372036854775807 - 1;
    s.server_time = 9223372036854775807;
    s.points_x = {-4};
    s.points_y = {-7};
    EXPECT_EQ(s.toString(),
              " client_time:-9223372036854775808 server_time:9223372036854775807 user_name: "
              "pen_properties:color=ff000000,width=3,density=128 layer:0 points: -4--7");
}

struct StrokeCase {
    const char* text;
    KVStroke expected;
};

// Starts from a default stroke, so a table entry names just the fields its text should change. The
// parameter is a plain function pointer, which means the lambdas passed here cannot capture
// anything.
KVStroke with(void (*edit)(KVStroke&)) {
    KVStroke s;
    edit(s);
    return s;
}

TEST(KVStrokeReader, GivesTheTabledStrokes) {
    const StrokeCase cases[] = {
        {"", KVStroke()},
        {" points:", KVStroke()},
        {" points: 1-2 3-4", with([](KVStroke& s) {
             s.points_x = {1, 3}, s.points_y = {2, 4};
         })},
        {" user_name:a:b", with([](KVStroke& s) { s.user_name = "a:b"; })},
        {" user_name:ab cd", with([](KVStroke& s) { s.user_name = "ab"; })},
        {" user_name:", KVStroke()},
        {" pen_properties:width=9", with([](KVStroke& s) { s.pen_properties.width = 9; })},
        {" layer:2 layer:0", KVStroke()},
        {" points: 5,6", with([](KVStroke& s) { s.points_x = {5}, s.points_y = {6}; })},
        {" points: -4--7", with([](KVStroke& s) { s.points_x = {-4}, s.points_y = {-7}; })},
        // A later pen piece replaces the whole pen: nothing of the earlier one survives.
        {" pen_properties:color=ff,density=9 pen_properties:width=9",
         with([](KVStroke& s) { s.pen_properties.width = 9; })},
        // Without " points:" there are no points, whatever looks like one.
        {" client_time:7 1-2 3-4", with([](KVStroke& s) { s.client_time = 7; })},
        // A server reply line: the prefix words are tokens with unknown keys.
        {"c@1: append:  client_time:5 server_time:6 user_name:u layer:2 points: 0-0",
         with([](KVStroke& s) {
             // The two spaces after the prefix also produce an empty token, which is passed over
             // like the unknown keys.
             s.client_time = 5, s.server_time = 6, s.user_name = "u", s.layer = 2;
             s.points_x = {0}, s.points_y = {0};
         })},
        // Once in point mode, header keys are not read any more.
        {" points: 1-1 layer:2 points: 2-2", with([](KVStroke& s) {
             // In point mode the tokens layer:2 and points: hold no pair of numbers, so they add
             // no point, the layer stays 0 and reading goes on to 2-2.
             s.points_x = {1, 2}, s.points_y = {1, 2};
         })},
        // Point tokens without two numbers add nothing: empty tokens, lone numbers, no separator.
        {" points:  1-2 x 3 4- -5 6-y 7-8 ", with([](KVStroke& s) {
             // Only 1-2 and 7-8 are whole pairs. The token -5 is a single negative number, not an
             // empty x followed by 5, and 4- and 6-y lack their second number.
             s.points_x = {1, 7}, s.points_y = {2, 8};
         })},
        // Overflowing numbers saturate in every field.
        {" client_time:99999999999999999999 layer:-99999999999 points: 3000000000-1",
         with([](KVStroke& s) {
             // The client time stops at the largest 64-bit value and the layer at the smallest
             // 32-bit one; below, 3000000000 stops at 2147483647.
             s.client_time = 9223372036854775807, s.layer = -2147483647 - 1;
             s.points_x = {2147483647}, s.points_y = {1};
         })},
        // Values with no number leave the field as it was.
        {" client_time:12 client_time:abc server_time:+ layer",
         with([](KVStroke& s) { s.client_time = 12; })},
        // A token without ":" is its own key; "client_time" alone holds no number.
        {" client_time layer:1", with([](KVStroke& s) { s.layer = 1; })},
    };
    for (const StrokeCase& c : cases) {
        const KVStroke got(c.text);
        EXPECT_TRUE(got.sameRecordAs(c.expected))
            << '"' << c.text << "\" gave \"" << got.toString() << '"';
        // Runs the same text through the reference reader, so the table also vouches for the
        // reader that the random lines are measured against.
        EXPECT_TRUE(got.sameRecordAs(reference::stroke(c.text))) << '"' << c.text << '"';
    }
}

TEST(KVStrokeReader, TakesAnyBytes) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, which a plain C string would end at. The literal is
    // split after \x00 because a hexadecimal escape takes in all hexadecimal digits that follow,
    // so the 1 or 2 would become part of it.
    std::string text =
        " user_name:\xff\xfe\x00z layer:\x00"
        "1 points: 1\x00"
        "2 \x80-\x81"s;
    text.append(3 << 20, '\0');
    text += " points: 9-9";
    const KVStroke s(text);
    // The name runs up to the next space, so the NUL inside it is kept as an ordinary byte.
    EXPECT_TRUE(s.user_name == "\xff\xfe\x00z"s);
    // The value begins with a NUL, which is no digit, so no number is read and the default stays
    // although a 1 follows.
    EXPECT_EQ(s.layer, 0);
    // "1\0" "2" is a point with NUL as its separator; the megabytes of NULs are no point; the
    // second "points:" is just another token of point mode.
    EXPECT_EQ(s.points_x, (std::vector<std::int32_t>{1, 9}));
    EXPECT_EQ(s.points_y, (std::vector<std::int32_t>{2, 9}));
    // Megabytes of points are read in one linear pass.
    std::string many = " points:";
    for (int i = 0; i < 200000; ++i) many += " 1-2";
    EXPECT_EQ(KVStroke(many).points_x.size(), 200000u);
}

TEST(StrokeKey, OrdersByServerPartThenClientTime) {
    StrokesHistory history;
    const StrokeKey keys[] = {{InitServerTime, 2}, {6, 1}, {5, 10}, {-1, 99}, {5, 9}, {-5, -5}};
    // The keys go in out of order, and each stroke remembers the client time of its key.
    for (const StrokeKey& k : keys) history[k].client_time = k.second;
    std::vector<StrokeKey> order;
    for (const auto& [key, stroke] : history) order.push_back(key);
    const std::vector<StrokeKey> expected = {{-5, -5}, {-1, 99}, {5, 9},
                                             {5, 10},  {6, 1},   {InitServerTime, 2}};
    EXPECT_EQ(order, expected);

    // Storing under a present key replaces; a returned local stroke moves to its server key.
    KVStroke local;
    local.client_time = 3;
    local.user_name = "first";
    history[{5, 9}] = local;
    // Still the six keys from above: assigning under {5, 9} replaced that stroke and added none.
    EXPECT_EQ(history.size(), 6u);
    EXPECT_EQ((history[{5, 9}].user_name), "first");
    history[{InitServerTime, 3}] = local;
    EXPECT_EQ(std::prev(history.end())->first, (StrokeKey{InitServerTime, 3}));
    history.erase({InitServerTime, 3});
    // Erasing a key that is already gone does nothing, so a repeated removal does no harm.
    history.erase({InitServerTime, 3});
    history[{4, 3}] = local;
    EXPECT_EQ(history.begin()->first, (StrokeKey{-5, -5}));
    // The server key {4, 3} lands behind the two negative keys and ahead of {5, 9}, so the
    // returned stroke moves from the end of the history to its place in server order.
    EXPECT_EQ(std::next(history.begin(), 2)->first, (StrokeKey{4, 3}));
}

// Stored texts are filed as the pen release files a stroke: one the server never returned
// waits under (InitServerTime, client_time), the rest under their server key.
TEST(StrokesHistory, StoredTextsAreFiledUnderTheirKeys) {
    const std::vector<std::string> texts = {
        " client_time:5 server_time:9 user_name:a layer:1 points: 1-2",
        " client_time:6 server_time:0 user_name:b points: 3-4",
        " client_time:5 server_time:0 user_name:c",
        " client_time:5 server_time:9 user_name:d layer:2",  // the same key: the last one stays
        "no fields at all",
    };
    const StrokesHistory history = readStrokesHistory(texts);
    // The expected keys below use this file's constant, so the test stops here if the two differ.
    ASSERT_EQ(kInitServerTime, InitServerTime);
    std::vector<std::pair<StrokeKey, std::string>> filed;
    for (const auto& [key, stroke] : history) filed.emplace_back(key, stroke.user_name);
    // Five texts give four entries, because the fourth replaces the first. The text without fields
    // becomes a default stroke with client time 0 and is filed like one that waits for the server.
    const std::vector<std::pair<StrokeKey, std::string>> expected = {{{9, 5}, "d"},
                                                                     {{InitServerTime, 0}, ""},
                                                                     {{InitServerTime, 5}, "c"},
                                                                     {{InitServerTime, 6}, "b"}};
    EXPECT_EQ(filed, expected);
    // The later text replaces the whole record: neither the layer nor the point of the first one
    // is left.
    EXPECT_TRUE(history.at({9, 5}).sameRecordAs(KVStroke(texts[3])));
    // The second argument takes the place of the constant in the keys of strokes without a server
    // time, so client time 6 is found under {77, 6}.
    EXPECT_EQ(readStrokesHistory(texts, 77).count({77, 6}), 1u);
}

TEST(KVStrokeRecord, CopiesAreIndependentAndCarryExtra) {
    KVStroke a = workedExample();
    a.extra = "note";
    // One copy is made by assignment and one by construction, and the original is changed only
    // afterwards, so storage shared by either would show.
    KVStroke b;
    b = a;
    const KVStroke c(a);
    a.points_x.push_back(1);
    a.points_y.push_back(1);
    a.extra = "changed";
    a.pen_properties.width = 11;
    // The cast gives both pointers the same type, which the braced list needs in order to be
    // deduced.
    for (const KVStroke* copy : {static_cast<const KVStroke*>(&b), &c}) {
        EXPECT_EQ(copy->extra, "note");
        EXPECT_TRUE(copy->sameRecordAs(workedExample()));
    }
    // setup_variables resets only the header fields.
    b.setup_variables();
    EXPECT_EQ(b.client_time, 0);
    EXPECT_EQ(b.user_name, "");
    EXPECT_EQ(b.layer, 0);
    EXPECT_EQ(b.points_x.size(), 2u);
    EXPECT_EQ(b.pen_properties.width, 5);
    EXPECT_EQ(b.extra, "note");
}

// Random strokes, and random lines made of the pieces that matter to the reader, with a fixed
// seed so that a failure replays.
class Generator {
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    KVStroke stroke() {
        KVStroke s;
        s.client_time = pick<std::int64_t>();
        s.server_time = pick<std::int64_t>();
        // The alphabet has no space, since a space would end the name on reading and break the
        // round trip. Colons are allowed, as only the first one parts key from value. The last two
        // bytes are drawn singly and may form invalid UTF-8.
        s.user_name = word("abz@:0129_-\xc3\xa9", 30);
        s.pen_properties.color = pick<std::int32_t>();
        s.pen_properties.width = pick<std::int32_t>();
        s.pen_properties.density = pick<std::int32_t>();
        s.layer = pick<std::int32_t>();
        const int n = int(rng_() % 30);
        for (int i = 0; i < n; ++i) {
            // Both coordinates are added together, so the two lists have the same length, from 0
            // to 29.
            s.points_x.push_back(pick<std::int32_t>());
            s.points_y.push_back(pick<std::int32_t>());
        }
        return s;
    }

    std::string line() {
        static const char* const pieces[] = {" ",
                                             "  ",
                                             "client_time:",
                                             "server_time:",
                                             "user_name:",
                                             "pen_properties:",
                                             "layer:",
                                             "points:",
                                             " points: ",
                                             "color=",
                                             "width=",
                                             "density=",
                                             ",",
                                             "=",
                                             ":",
                                             "-",
                                             "--",
                                             "+",
                                             "0x",
                                             "0X",
                                             "0",
                                             "7",
                                             "ff",
                                             "Fa",
                                             "99999999999999999999",
                                             "4294967296",
                                             "\t",
                                             "\n",
                                             "\x00",
                                             "\xff",
                                             "x",
                                             "1-2",
                                             "-3--4",
                                             "5,6"};
        std::string out;
        const int n = int(rng_() % 40);
        // The pieces are joined without separators, so keys, numbers and signs also run into each
        // other in ways no writer would produce.
        for (int i = 0; i < n; ++i) out += pieces[rng_() % std::size(pieces)];
        // About one line in eight ends in a complete record, so that well-formed fields are also
        // read behind arbitrary beginnings.
        if (rng_() % 8 == 0) out += stroke().toString();
        return out;
    }

  private:
    template <class T>
    T pick() {
        // Each kind comes up about a quarter of the time: a small number from -100 to 499, the two
        // limits of the type, and arbitrary bits. For a 32-bit type the last case keeps the lower
        // half of the 64 bits.
        switch (rng_() % 4) {
            case 0:
                return T(int(rng_() % 600) - 100);
            case 1:
                return std::numeric_limits<T>::min();
            case 2:
                return std::numeric_limits<T>::max();
            default:
                return T(std::uint64_t(rng_()) << 32 | rng_());
        }
    }
    // The length runs from 0 to max - 1, so a limit of 30 gives at most 29 bytes. The alphabet is
    // measured up to its first NUL and must not be empty, because its length is used as a divisor.
    std::string word(const char* alphabet, int max) {
        std::string out;
        const std::size_t len = std::char_traits<char>::length(alphabet);
        for (int i = int(rng_() % unsigned(max)); i > 0; --i) out += alphabet[rng_() % len];
        return out;
    }
    std::mt19937 rng_;
};

TEST(KVStrokeText, GeneratedRecordsRoundTrip) {
    Generator gen(20261222);
    for (int i = 0; i < 3000; ++i) {
        const KVStroke s = gen.stroke();
        const std::string text = s.toString();
        EXPECT_TRUE(KVStroke(text).sameRecordAs(s)) << text;
        // The pen's text is also read on its own, apart from the stroke line that contains it.
        EXPECT_EQ(PenProperties(s.pen_properties.toString()), s.pen_properties);
    }
}

TEST(KVStrokeReader, AgreesWithStreamExtractionOnGeneratedLines) {
    Generator gen(815);
    for (int i = 0; i < 20000; ++i) {
        const std::string line = gen.line();
        const KVStroke fast(line), slow = reference::stroke(line);
        // Stops at the first line on which the readers disagree and prints it with both results;
        // the fixed seed brings up the same line on the next run.
        ASSERT_TRUE(fast.sameRecordAs(slow))
            << "line: \"" << line << "\"\nfast: " << fast.toString()
            << "\nslow: " << slow.toString();
    }
}

}  // namespace
