// Strokes in progress and presence on the real kelvaro-server: what a watcher is sent of a
// stroke while it is drawn and of who watches the canvas, what a preview in another's name or
// beyond its share gets, and that a client reading only changes sees them as before.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using namespace std::chrono_literals;

const std::string kCanvas = "plum@20261224081500123";
const std::string kAnna = "anna@20261224081500001", kAnnaSecret = "anna-secret-0123456789";
const std::string kBert = "bert@20261224081500002", kBertSecret = "bert-secret-0123456789";
const std::string kCarl = "carl@20261224081500003", kCarlSecret = "carl-secret-0123456789";

std::string eventsOf(const std::string& canvas) {
    return "/canvas/" + canvas + "/events";
}

// Points `first` to `first + count - 1` of a stroke of `user` begun at `client_time`.
std::string previewLine(const std::string& user, std::int64_t client_time, std::size_t first,
                        std::size_t count = 3, const std::string& canvas = kCanvas) {
    KVStroke points;
    points.user_name = user;
    points.client_time = client_time;
    for (std::size_t i = first; i < first + count; ++i) {
        points.points_x.push_back(int(10 + i));
        points.points_y.push_back(int(20 + 2 * i));
    }
    return protocol::previewCommand(canvas, points, first);
}

// Every event up to and including the first of `type` (within `timeout`), in order.
std::vector<StreamEvent> eventsUntil(EventStreamClient& stream, const std::string& type,
                                     std::chrono::milliseconds timeout = 10s) {
    std::vector<StreamEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.empty() || out.back().type != type) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::optional<StreamEvent> e = stream.next(std::max(left, 0ms));
        if (!e) break;
        out.push_back(std::move(*e));
    }
    return out;
}

class PreviewE2E : public ::testing::Test {
  protected:
    std::unique_ptr<ServerProcess> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--db", dir.path() + "/previews.sqlite3"});
        return std::make_unique<ServerProcess>(args, dir.path() + "/server.log");
    }

    TempDir dir{"kelvaro-e2e-previews"};
};

TEST_F(PreviewE2E, AWatcherSeesAStrokeWhileItIsDrawnThenTheStrokeItself) {
    auto server = start();
    HttpClient painter(server->port());
    painter.identify(kAnna, kAnnaSecret);
    EventStreamClient watcher(server->port(), eventsOf(kCanvas), {}, 0, {}, kBert, kBertSecret);
    EventStreamClient own(server->port(), eventsOf(kCanvas), {}, 0, {}, kAnna, kAnnaSecret);
    // As a client that knows no previews nor presence: no identity, changes alone.
    EventStreamClient plain(server->port(), eventsOf(kCanvas));
    ASSERT_TRUE(presenceComes(watcher, "3 " + kAnna + " " + kBert));

    const std::string first = previewLine(kAnna, 7, 0), then = previewLine(kAnna, 7, 3);
    for (const std::string& line : {first, then}) {
        const HttpReply r = painter.postTo(previewTarget(kCanvas), line);
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Length"), "");
    }
    const std::vector<StreamEvent> drawn = eventsUntil(watcher, "preview");
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back().data, first);
    EXPECT_EQ(drawn.back().id, "");
    const std::optional<StreamEvent> next = watcher.next("preview", 10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, then);

    KVStroke stroke = makeStroke(kAnna, 7);
    const HttpReply appended = painter.post(appendCommand(kCanvas, stroke));
    ASSERT_EQ(appended.status, 200);
    const std::vector<StreamEvent> change = eventsUntil(watcher, "message");
    ASSERT_FALSE(change.empty());
    EXPECT_EQ(change.back().data, lines(appended.body).back());

    // The painter's own stream is spared its previews; the plain one has the change exactly as
    // the watcher has it, in the events it knows.
    for (EventStreamClient* stream : {&own, &plain}) {
        const std::vector<StreamEvent> seen = eventsUntil(*stream, "message");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().id, change.back().id);
        EXPECT_EQ(seen.back().data, change.back().data);
        if (stream == &own) {
            for (const StreamEvent& e : seen) EXPECT_NE(e.type, "preview") << e.data;
        }
    }
    EXPECT_EQ(server->stop(), 0);
}

// A preview is checked as a write is, and one refused goes to nobody.
TEST_F(PreviewE2E, APreviewInAnothersNameOrOutOfShapeIsRefused) {
    auto server = start();
    ASSERT_EQ(postAs(server->port(), kAnna, kAnnaSecret, getStrokesCommand(kCanvas)).status, 200);
    EventStreamClient watcher(server->port(), eventsOf(kCanvas));
    ASSERT_TRUE(watcher.next("watchers", 10s));

    std::string broken = previewLine(kAnna, 1, 0);
    broken[broken.size() - 4] = '\n';
    const std::string longest(protocol::kMaxPreviewBytes, '1');
    const struct {
        std::string user, secret, target, line;
        int status;
    } cases[] = {
        {kBert, kBertSecret, previewTarget(kCanvas), previewLine(kAnna, 1, 0), 403},
        {"", "", previewTarget(kCanvas), previewLine(kAnna, 1, 0), 403},
        {kAnna, "not-annas-secret-0123456789", previewTarget(kCanvas), previewLine(kAnna, 1, 0),
         403},
        {kAnna, "", previewTarget(kCanvas), previewLine(kAnna, 1, 0), 403},
        {kAnna, kAnnaSecret, previewTarget("fig@1"), previewLine(kAnna, 1, 0), 400},
        {kAnna, kAnnaSecret, previewTarget(kCanvas), broken, 400},
        {kAnna, kAnnaSecret, previewTarget(kCanvas), appendCommand(kCanvas, makeStroke(kAnna, 1)),
         400},
        {kAnna, kAnnaSecret, previewTarget(kCanvas), kCanvas + ": preview: x" + longest, 413},
        {kAnna, kAnnaSecret, previewTarget("a b"), previewLine(kAnna, 1, 0, 3, "a b"), 404},
        {kAnna, kAnnaSecret, "/canvas/" + kCanvas + "/preview?x=1", previewLine(kAnna, 1, 0), 404},
    };
    for (const auto& c : cases) {
        HttpClient client(server->port());
        client.identify(c.user, c.secret);
        const HttpReply r = client.postTo(c.target, c.line);
        EXPECT_EQ(r.status, c.status) << c.user << " " << c.target << " " << c.line.substr(0, 80);
    }
    // The first preview the watcher is sent is the one that was the caller's own.
    const std::string annas = previewLine(kAnna, 2, 0);
    HttpClient anna(server->port());
    anna.identify(kAnna, kAnnaSecret);
    ASSERT_EQ(anna.postTo(previewTarget(kCanvas), annas).status, 204);
    const std::optional<StreamEvent> seen = watcher.next("preview", 10s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->data, annas);
    EXPECT_EQ(server->stop(), 0);
}

// One painter far over its share of previews loses previews; another painter's previews and
// every append go on as if it were not there.
TEST_F(PreviewE2E, AFloodOfPreviewsLeavesOthersPreviewsAndEveryAppendFlowing) {
    auto server = start({"--preview-rate", "10"});
    EventStreamClient watcher(server->port(), eventsOf(kCanvas), {}, 0, {}, kCarl, kCarlSecret);
    ASSERT_TRUE(presenceComes(watcher, "1 " + kCarl));

    std::atomic<bool> flooding{true};
    std::atomic<int> accepted{0}, limited{0}, other{0};
    std::thread flood([&] {
        HttpClient anna(server->port());
        anna.identify(kAnna, kAnnaSecret);
        for (int i = 0; i < 2000 && flooding; ++i) {
            const int status = anna.postTo(previewTarget(kCanvas), previewLine(kAnna, 1, 0)).status;
            (status == 204 ? accepted : status == 429 ? limited : other)++;
        }
    });
    HttpClient bert(server->port());
    bert.identify(kBert, kBertSecret);
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        const HttpReply r = bert.post(appendCommand(kCanvas, makeStroke(kBert, 100 + i)));
        ASSERT_EQ(r.status, 200) << i;
        if (i % 4 == 0) {
            sent.push_back(previewLine(kBert, 200 + i, 0));
            EXPECT_EQ(bert.postTo(previewTarget(kCanvas), sent.back()).status, 204) << i;
        }
    }
    flooding = false;
    flood.join();
    EXPECT_GT(limited.load(), 0);
    EXPECT_EQ(other.load(), 0);

    // Bert's previews all reach the watcher, and every change in order.
    std::set<std::string> previews;
    std::vector<std::string> changes;
    while (changes.size() < 20 || previews.size() < sent.size()) {
        std::optional<StreamEvent> e = watcher.next(10s);
        ASSERT_TRUE(e) << changes.size() << " changes, " << previews.size() << " previews";
        if (e->type == "message") changes.push_back(e->data);
        if (e->type == "preview" && e->data.find(kBert) != std::string::npos)
            previews.insert(e->data);
    }
    EXPECT_EQ(previews, std::set<std::string>(sent.begin(), sent.end()));
    std::vector<std::string> keys;
    for (const std::string& c : changes) keys.push_back(replyKeys(c + "\n").front());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(keys[std::size_t(i)], kBert + "/" + std::to_string(100 + i));
    EXPECT_EQ(server->stop(), 0);
}

// A watcher that stops reading passes over previews long before its backlog would cut it: it
// keeps its stream, and every change reaches it once it reads again.
TEST_F(PreviewE2E, AWatcherThatFallsBehindDropsPreviewsBeforeChanges) {
    auto server = start({"--preview-rate", "0", "--preview-canvas-rate", "0"});
    EventStreamClient slow(server->port(), eventsOf(kCanvas), {}, 4096);
    ASSERT_TRUE(slow.next("watchers", 10s));
    HttpClient anna(server->port());
    anna.identify(kAnna, kAnnaSecret);
    // Some 9 MB of previews, twice what a stream may hold unwritten before it is cut.
    constexpr int kPreviews = 1000;
    const std::string line = previewLine(kAnna, 5, 0, 900);
    ASSERT_LT(line.size(), protocol::kMaxPreviewBytes);
    for (int i = 0; i < kPreviews; ++i)
        ASSERT_EQ(anna.postTo(previewTarget(kCanvas), line).status, 204) << i;
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(anna.post(appendCommand(kCanvas, makeStroke(kAnna, i))).status, 200);

    int previews = 0;
    std::vector<std::string> ids;
    while (ids.size() < 3) {
        std::optional<StreamEvent> e = slow.next(10s);
        ASSERT_TRUE(e) << (slow.ended() ? "the stream was cut" : "nothing came");
        if (e->type == "preview") ++previews;
        if (e->type == "message") ids.push_back(e->id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_GT(previews, 0);
    EXPECT_LT(previews, kPreviews);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(PreviewE2E, PresenceListsThePaintersWhoJoinAndDropsThoseWhoLeave) {
    auto server = start();
    EventStreamClient bert(server->port(), eventsOf(kCanvas), {}, 0, {}, kBert, kBertSecret);
    ASSERT_TRUE(presenceComes(bert, "1 " + kBert));
    auto anna = std::make_unique<EventStreamClient>(server->port(), eventsOf(kCanvas), "", 0, "",
                                                    kAnna, kAnnaSecret);
    ASSERT_TRUE(presenceComes(bert, "2 " + kAnna + " " + kBert));
    ASSERT_TRUE(presenceComes(*anna, "2 " + kAnna + " " + kBert));
    {
        // Watching counts whoever it is; only a user id that is the caller's is listed.
        EventStreamClient impostor(server->port(), eventsOf(kCanvas), {}, 0, {}, kAnna,
                                   "not-annas-secret-0123456789");
        EventStreamClient unnamed(server->port(), eventsOf(kCanvas));
        EventStreamClient unsecret(server->port(), eventsOf(kCanvas), {}, 0, {}, kCarl);
        ASSERT_TRUE(presenceComes(bert, "5 " + kAnna + " " + kBert));
        ASSERT_EQ(impostor.status(), 200);
    }
    ASSERT_TRUE(presenceComes(bert, "2 " + kAnna + " " + kBert));
    anna.reset();
    ASSERT_TRUE(presenceComes(bert, "1 " + kBert));
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace

}  // namespace kvtest
