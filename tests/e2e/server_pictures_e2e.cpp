// The canvases' pictures of the real kelvaro-server: reads and searches go on while a long
// render runs, each picture names the change it shows, and a slow canvas is kept and marked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

const std::string kKiwi = "kiwi@20100315092805120";

class PictureE2E : public ::testing::Test {
  public:
    std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--db", dir.path() + "/kelvaro.sqlite3"});
        return std::make_unique<ServerProcess>(extra, dir.path() + "/server.log");
    }

    TempDir dir{"kelvaro-pictures-e2e"};
};

// One wide stroke through 100,000 points all over the canvas: a picture that takes a while.
KVStroke heavyStroke() {
    std::mt19937 rng(1);
    KVStroke s = makeStroke(kKiwi, 1);
    s.pen_properties.width = 25;
    s.points_x.clear();
    s.points_y.clear();
    for (int i = 0; i < 100000; ++i) {
        s.points_x.push_back(int(rng() % 320));
        s.points_y.push_back(int(rng() % 480));
    }
    return s;
}

TEST_F(PictureE2E, ReadsAndSearchesDoNotWaitForAPicture) {
    auto server = start();
    HttpClient painter(server->port());
    ASSERT_EQ(painter.post(appendCommand("heavy@1", heavyStroke())).status, 200);
    ASSERT_EQ(painter.post(appendCommand("light@1", makeStroke(kKiwi, 2))).status, 200);

    // More requests for the picture than the server has threads for reads.
    constexpr int kAskers = 6;
    std::atomic<int> answered{0};
    std::vector<HttpReply> pictures(kAskers);
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i) {
        askers.emplace_back([&, i] {
            HttpClient client(server->port());
            pictures[std::size_t(i)] = client.get("/canvas/heavy@1.png");
            ++answered;
        });
    }
    // Time for the requests to arrive; the render itself takes far longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpClient reader(server->port());
    const HttpReply strokes = reader.post(getStrokesCommand("light@1"));
    const HttpReply found = reader.post(searchCanvasListCommand("x@1", "light"));
    const int picturesBefore = answered.load();
    for (std::thread& t : askers) t.join();

    EXPECT_EQ(replyKeys(strokes.body), (std::vector<std::string>{kKiwi + "/2"}));
    EXPECT_EQ(found.body, "light@1\n");
    EXPECT_EQ(picturesBefore, 0) << "a read waited for the picture";
    for (const HttpReply& p : pictures) {
        EXPECT_EQ(p.status, 200);
        EXPECT_EQ(p.header("Kelvaro-Picture-Seq"), "1");
        EXPECT_TRUE(p.body == pictures[0].body) << "one render, the same picture for all";
    }
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(PictureE2E, EachPictureNamesItsChangeAndASlowCanvasIsMarkedStale) {
    const std::string canvas = "kiwi@1";
    const std::string path = "/canvas/kiwi@1.png";
    // Every full redraw counts as slow here.
    auto server = start({"--slow-picture", "0"});
    HttpClient client(server->port());
    KVStroke first = makeStroke(kKiwi, 1);
    first.pen_properties.width = 20;
    client.post(appendCommand(canvas, first));
    const HttpReply one = client.get(path);
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.header("Content-Type"), "image/png");
    EXPECT_EQ(one.header("Kelvaro-Picture-Seq"), "1");
    EXPECT_EQ(one.header("Kelvaro-Picture-Stale"), "");

    // An append is drawn on top at once, slow canvas or not.
    client.post(appendCommand(canvas, makeStroke(kKiwi, 2, 200)));
    const HttpReply two = client.get(path);
    EXPECT_EQ(two.header("Kelvaro-Picture-Seq"), "2");
    EXPECT_EQ(two.header("Kelvaro-Picture-Stale"), "");
    EXPECT_TRUE(two.body != one.body);

    // A delete would need the slow full redraw: the picture stays as it was, marked stale.
    client.post(deleteCommand(canvas, first));
    const HttpReply kept = client.get(path);
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.header("Kelvaro-Picture-Seq"), "2");
    EXPECT_EQ(kept.header("Kelvaro-Picture-Stale"), "1");
    EXPECT_TRUE(kept.body == two.body);
    EXPECT_EQ(server->stop(), 0);

    // A server that counts it fast draws the delete.
    server = start();
    HttpClient again(server->port());
    const HttpReply three = again.get(path);
    EXPECT_EQ(three.header("Kelvaro-Picture-Seq"), "3");
    EXPECT_EQ(three.header("Kelvaro-Picture-Stale"), "");
    EXPECT_TRUE(three.body != two.body);
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace

}  // namespace kvtest
