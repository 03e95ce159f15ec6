// kelvaro-server end to end against a client that makes canvases by reading them and one that
// searches without pause: a read stores nothing, made-up canvases push no real one out of a
// search, and searches have a share of their own per address.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

const std::string kCanvas = "kiwi@20100315092805121";
const std::string kPainter = "kiwi@20100315092805120";

class SearchE2E : public ::testing::Test {
  public:
    std::string db() const { return dir.path() + "/kelvaro.sqlite3"; }
    std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--db", db()});
        return std::make_unique<ServerProcess>(extra, dir.path() + "/server.log");
    }
    // The rows of a table, read beside the running server.
    long rows(const std::string& table) const {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* count = nullptr;
        long n = -1;
        if (sqlite3_prepare_v2(raw, ("SELECT count(*) FROM " + table).c_str(), -1, &count,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW)
            n = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
        sqlite3_close(raw);
        return n;
    }

    TempDir dir{"kelvaro-e2e-search"};
};

// Each of the ids of the second after `canvas`'s, as someone guessing canvases would try them.
std::string guessed(int i) {
    return "kiwi@2010031509280" + std::to_string(6000 + i);
}

TEST_F(SearchE2E, AGetStrokesOfAnUnknownCanvasStoresNothing) {
    auto server = start();
    HttpClient anonymous(server->port());
    HttpClient named(server->port());
    named.identify(kPainter, "painter-secret-0123456789");
    for (int i = 0; i < 40; ++i) {
        const HttpReply r = (i % 2 ? named : anonymous).post(getStrokesCommand(guessed(i)));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Kelvaro-Seq"), "0");
    }
    EXPECT_EQ(anonymous.get("/canvas/" + guessed(0) + ".png").status, 404);
    EXPECT_EQ(anonymous.post(searchCanvasListCommand("x@1", "")).body, "");
    EXPECT_EQ(anonymous.post(searchCanvasListCommand("x@1", "kiwi")).body, "");
    EXPECT_EQ(rows("canvases"), 0);
    EXPECT_EQ(rows("deliveries"), 0);
    // Its first append makes it.
    ASSERT_EQ(named.post(appendCommand(guessed(1), makeStroke(kPainter, 1))).status, 200);
    EXPECT_EQ(anonymous.post(searchCanvasListCommand("x@1", "")).body, guessed(1) + "\n");
    EXPECT_EQ(rows("canvases"), 1);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(SearchE2E, MadeUpCanvasesOfANicknameDoNotPushItsRealCanvasOut) {
    auto server = start();
    HttpClient painter(server->port());
    ASSERT_EQ(painter.post(appendCommand(kCanvas, makeStroke(kPainter, 1))).status, 200);
    // More than a search lists, all newer than the real one.
    HttpClient guesser(server->port(), "127.0.0.2");
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(guesser.post(getStrokesCommand(guessed(i))).status, 200);
    HttpClient searcher(server->port(), "127.0.0.3");
    EXPECT_EQ(searcher.post(searchCanvasListCommand("x@1", "kiwi")).body, kCanvas + "\n");
    EXPECT_EQ(searcher.post(searchCanvasListCommand("x@1", "")).body, kCanvas + "\n");
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(SearchE2E, SearchesHaveAShareOfTheirOwnPerAddress) {
    auto server = start({"--search-rate", "1", "--search-burst", "3", "--write-burst", "2"});
    HttpClient searcher(server->port(), "127.0.0.2");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(searcher.post(searchCanvasListCommand("x@1", "kiwi")).status, 200);
    const HttpReply limited = searcher.post(searchCanvasListCommand("x@1", "kiwi"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(limited.retry_after.empty());
    EXPECT_NE(limited.body.find("too many searches"), std::string::npos) << limited.body;
    // The address still reads and writes with its shares of those untouched.
    EXPECT_EQ(searcher.post(getStrokesCommand(kCanvas)).status, 200);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(searcher.post(appendCommand(kCanvas, makeStroke(kPainter, 1 + i))).status, 200);
    // And another address searches all the same.
    HttpClient other(server->port(), "127.0.0.3");
    EXPECT_EQ(other.post(searchCanvasListCommand("x@1", "kiwi")).body, kCanvas + "\n");
    EXPECT_EQ(server->stop(), 0);
}

// GET /canvases gives each canvas the search_canvas_list reply lists, in its order, with the
// server time of its last stroke and the painter it was found for; old clients' replies stay.
TEST_F(SearchE2E, TheCanvasesListSaysWhenEachWasPaintedAndForWhom) {
    auto server = start({"--search-burst", "4", "--search-rate", "1"});
    HttpClient anna(server->port());
    const std::string own = "anna@20261225183100123", theirs = "carl@20261225183100456";
    ASSERT_EQ(anna.post(appendCommand(theirs, makeStroke("carl@1", 1))).status, 200);
    ASSERT_EQ(anna.post(appendCommand(theirs, makeStroke("anna@2", 2))).status, 200);
    ASSERT_EQ(anna.post(appendCommand(own, makeStroke("anna@2", 3))).status, 200);
    // The server time of a canvas's last stroke, as its fetch reads it.
    const auto lastPainted = [&](const std::string& canvas) {
        const std::string body = anna.post(getStrokesCommand(canvas)).body;
        const std::size_t at = body.rfind("server_time:") + 12;
        return body.substr(at, body.find(' ', at) - at);
    };
    HttpClient searcher(server->port(), "127.0.0.2");
    const HttpReply found = searcher.get("/canvases?nickname=ANNA");
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(found.body, own + " " + lastPainted(own) + " -\n" + theirs + " " +
                              lastPainted(theirs) + " anna@2\n");
    EXPECT_EQ(searcher.get("/canvases").body,
              own + " " + lastPainted(own) + " -\n" + theirs + " " + lastPainted(theirs) + " -\n");
    EXPECT_EQ(searcher.get("/canvases?nickname=c%61rl").body,
              theirs + " " + lastPainted(theirs) + " -\n");
    EXPECT_EQ(searcher.post(searchCanvasListCommand("x@1", "anna")).body,
              own + "\n" + theirs + "\n");
    // Both count among the address's searches.
    int status = 200;
    for (int i = 0; i < 10 && status == 200; ++i)
        status = searcher.get("/canvases?nickname=zzz").status;
    EXPECT_EQ(status, 429);
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace

}  // namespace kvtest
