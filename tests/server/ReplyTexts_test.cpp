#include "server/service/ReplyTexts.h"

#include <gtest/gtest.h>

#include <map>

#include "Classes/Protocol.h"
#include "server/storage/MemoryStorage.h"

namespace kvserver {

namespace {

// A canvas in the memory store, changed through its connection as the writer would.
class ReplyTextsTest : public ::testing::Test {
  public:
    void append(const std::string& user, std::int64_t client_time, std::size_t points = 2,
                const std::string& canvas = kCanvas) {
        KVStroke s;
        s.user_name = user;
        s.client_time = client_time;
        for (std::size_t p = 0; p < points; ++p) {
            s.points_x.push_back(int(p % 300));
            s.points_y.push_back(int(client_time % 400));
        }
        change(Change::Kind::Append, s, canvas);
    }
    void remove(const std::string& user, std::int64_t client_time) {
        KVStroke s;
        s.user_name = user;
        s.client_time = client_time;
        change(Change::Kind::Delete, s);
    }
    CanvasAt now(const std::string& canvas = kCanvas) { return *db->canvasAt(canvas); }
    // The reply lines of the canvas's live strokes, as they are read from the storage.
    std::string expected() {
        std::string text;
        protocol::appendStrokeReplies(text, kCanvas, *db->strokes(kCanvas));
        return text;
    }
    static std::string joined(const ReplyTexts::Text& text) {
        std::string all;
        for (const auto& piece : text.pieces) all += *piece;
        EXPECT_EQ(all.size(), text.bytes);
        return all;
    }

    static constexpr const char* kCanvas = "kiwi@1";
    std::unique_ptr<Storage> storage = makeMemoryStorage();
    std::unique_ptr<StorageConnection> db = storage->connect();

  private:
    void change(Change::Kind kind, const KVStroke& s, const std::string& canvas = kCanvas) {
        Change c{kind, canvas, s,
                 kind == Change::Kind::Append ? protocol::appendCommand(canvas, s)
                                              : protocol::deleteCommand(canvas, s)};
        db->apply({c}, 1000 + s.client_time);
    }
};

TEST_F(ReplyTextsTest, GrowsByTheAppendsSinceAndKeepsItsEarlierPieces) {
    ReplyTexts texts(std::size_t(64) << 20);
    // More than one piece's worth, so that the earlier pieces can be seen kept as they were.
    for (int i = 1; i <= 1500; ++i) append("a@1", i, 100);
    const auto first = texts.replyAt(*db, kCanvas, now());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 1500);
    EXPECT_EQ(joined(*first), expected());
    ASSERT_GT(first->pieces.size(), 1u);

    append("b@1", 2000);
    append("a@1", 2001);
    const auto grown = texts.replyAt(*db, kCanvas, now());
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->seq, 1502);
    EXPECT_EQ(joined(*grown), expected());
    EXPECT_EQ(grown->pieces.front(), first->pieces.front()) << "read again, not extended";

    // An earlier number is answered with the later text memory holds.
    EXPECT_EQ(texts.replyAt(*db, kCanvas, CanvasAt{now().id, 1400})->seq, 1502);
}

TEST_F(ReplyTextsTest, StartsOverAfterADelete) {
    ReplyTexts texts(std::size_t(64) << 20);
    append("a@1", 1);
    append("b@1", 2);
    append("a@1", 3);
    ASSERT_TRUE(texts.replyAt(*db, kCanvas, now()));
    // Deleted after the text was made, and appended and deleted since.
    remove("b@1", 2);
    append("a@1", 4);
    remove("a@1", 4);
    append("c@1", 5);
    const auto after = texts.replyAt(*db, kCanvas, now());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->seq, now().seq);
    EXPECT_EQ(joined(*after), expected());
    EXPECT_EQ(joined(*after).find("b@1"), std::string::npos);
}

TEST_F(ReplyTextsTest, ACanvasTooLargeForTheBudgetIsLeftToBeReadInPages) {
    ReplyTexts texts(16 << 10);
    for (int i = 1; i <= 20; ++i) append("a@1", i, 100);  // about 20 KB
    EXPECT_FALSE(texts.replyAt(*db, kCanvas, now()));
    // And it stays so as it grows, without being read again.
    append("a@1", 21);
    EXPECT_FALSE(texts.replyAt(*db, kCanvas, now()));
}

TEST_F(ReplyTextsTest, OverTheBudgetTheCanvasReadLongestAgoGoesFirst) {
    // Room for four canvases of about 7 KB each, not five.
    ReplyTexts texts(30 << 10);
    const std::string canvases[] = {"a@1", "b@1", "c@1", "d@1", "e@1"};
    for (const std::string& canvas : canvases) {
        for (int i = 1; i <= 10; ++i) append("p@1", i, 100, canvas);
    }
    std::map<std::string, ReplyTexts::Piece> first;
    for (const char* canvas : {"a@1", "b@1", "c@1", "d@1"})
        first[canvas] = texts.replyAt(*db, canvas, now(canvas))->pieces.front();
    // a@1 read again, then e@1 pushes out b@1, the one read longest ago.
    EXPECT_EQ(texts.replyAt(*db, "a@1", now("a@1"))->pieces.front(), first["a@1"]);
    ASSERT_TRUE(texts.replyAt(*db, "e@1", now("e@1")));
    EXPECT_EQ(texts.replyAt(*db, "a@1", now("a@1"))->pieces.front(), first["a@1"]);
    EXPECT_EQ(texts.replyAt(*db, "c@1", now("c@1"))->pieces.front(), first["c@1"]);
    EXPECT_NE(texts.replyAt(*db, "b@1", now("b@1"))->pieces.front(), first["b@1"]);
}

}  // namespace

}  // namespace kvserver
