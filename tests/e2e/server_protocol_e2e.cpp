// kelvaro-server end to end over loopback, with its embedded database: what two painters see,
// resends, deletes, order, search, refusals, and a crash in the middle of a burst.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/raw_connection.h"
#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using Keys = std::vector<std::string>;
const std::string kCanvas = "kiwi@20100315092805121";
const std::string kKiwi = "kiwi@20100315092805120";
const std::string kLemon = "lemon@20100314205001007";
// The tests below compare this text whole, with a line break after it, against the body of each
// 404 reply, so a route added to the server's list has to be added here as well.
const std::string kNotFound =
    "not found: this server answers POST /, POST /canvas/<canvas id>/preview, GET / (the app), "
    "GET /canvas/<canvas id>.png, GET /canvas/<canvas id>/events, "
    "GET /canvases?nickname=<nickname>, GET /healthz and GET /readyz";

// Each test gets its own fixture and with it its own directory, so no test sees another's
// canvases. The members are public because burstUntilSignal, a free function, starts its servers
// through the fixture.
class ServerE2E : public ::testing::Test {
  public:
    std::string db() const { return dir.path() + "/kelvaro.sqlite3"; }
    std::string log() const { return dir.path() + "/server.log"; }
    // Every call within one test names the same database file, so a second server started after
    // the first has gone opens what the first one stored.
    std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--db", db()});
        return std::make_unique<ServerProcess>(extra, log());
    }

    TempDir dir{"kelvaro-e2e"};
};

TEST_F(ServerE2E, TwoPaintersSeeEachOthersStrokes) {
    auto server = start();
    HttpClient kiwi(server->port()), lemon(server->port());
    const HttpReply first = kiwi.post(appendCommand(kCanvas, makeStroke(kKiwi, 1268645412345)));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(replyKeys(first.body), (Keys{kKiwi + "/1268645412345"}));
    // The stroke comes back as it was sent, with the server's time.
    const KVStroke back(first.body);
    // The server picks this time, so the test can only check that it is positive and copy it into
    // the expected stroke. The comparison below then covers every other field and the framing of
    // the line, byte for byte.
    EXPECT_GT(back.server_time, 0);
    KVStroke sent = makeStroke(kKiwi, 1268645412345);
    sent.server_time = back.server_time;
    EXPECT_EQ(first.body, kCanvas + ": append: " + sent.toString() + "\n");

    // A reply to an append holds what the canvas took since that painter's own previous append,
    // ending with the new stroke. lemon has none before 50 and gets everything; kiwi's reply to 60
    // starts after its first stroke and so holds only 50 and 60. Order is that of arrival: 50
    // follows 1268645412345.
    EXPECT_EQ(replyKeys(lemon.post(appendCommand(kCanvas, makeStroke(kLemon, 50))).body),
              (Keys{kKiwi + "/1268645412345", kLemon + "/50"}));
    EXPECT_EQ(replyKeys(kiwi.post(appendCommand(kCanvas, makeStroke(kKiwi, 60))).body),
              (Keys{kLemon + "/50", kKiwi + "/60"}));
    EXPECT_EQ(replyKeys(lemon.post(appendCommand(kCanvas, makeStroke(kLemon, 70))).body),
              (Keys{kKiwi + "/60", kLemon + "/70"}));
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(ServerE2E, AnAppendResentAfterALostReplyIsStoredOnce) {
    auto server = start();
    HttpClient kiwi(server->port()), lemon(server->port());
    lemon.post(appendCommand(kCanvas, makeStroke(kLemon, 1)));
    // The same string is posted twice, so both posts carry the same user_name and client_time 2,
    // as a client's retry would.
    const std::string command = appendCommand(kCanvas, makeStroke(kKiwi, 2));
    const HttpReply lost = kiwi.post(command);
    lemon.post(appendCommand(kCanvas, makeStroke(kLemon, 3)));
    const HttpReply again = kiwi.post(command);
    ASSERT_EQ(again.status, 200);
    // Everything the lost reply carried, byte for byte, and what came since.
    EXPECT_EQ(again.body.substr(0, lost.body.size()), lost.body);
    // The resend is answered from the same starting point as the first post, so lemon's stroke 1
    // is there again. The stroke keeps its first place: stroke 3 arrived between the two posts and
    // is listed after it.
    EXPECT_EQ(replyKeys(again.body), (Keys{kLemon + "/1", kKiwi + "/2", kLemon + "/3"}));
    EXPECT_EQ(replyKeys(kiwi.post(getStrokesCommand(kCanvas)).body),
              (Keys{kLemon + "/1", kKiwi + "/2", kLemon + "/3"}));
}

TEST_F(ServerE2E, OnlyItsAuthorDeletesAStrokeAndTheOthersAreTold) {
    auto server = start();
    HttpClient kiwi(server->port()), lemon(server->port());
    const KVStroke mine = makeStroke(kKiwi, 1);
    kiwi.post(appendCommand(kCanvas, mine));
    lemon.post(appendCommand(kCanvas, makeStroke(kLemon, 2)));

    // lemon names kiwi's stroke, but as lemon: no such stroke of lemon's.
    KVStroke forged = mine;
    // The client time stays 1 while lemon's only stroke has time 2, so this pair of name and time
    // matches nothing. The empty reply alone would not show that nothing was deleted; kiwi's next
    // reply, which holds no "delete", does.
    forged.user_name = kLemon;
    EXPECT_EQ(lemon.post(deleteCommand(kCanvas, forged)).body, "");
    EXPECT_EQ(replyKeys(kiwi.post(appendCommand(kCanvas, makeStroke(kKiwi, 3))).body),
              (Keys{kLemon + "/2", kKiwi + "/3"}));

    const HttpReply own = kiwi.post(deleteCommand(kCanvas, mine));
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "");  // no echo of one's own delete
    const HttpReply told = lemon.post(appendCommand(kCanvas, makeStroke(kLemon, 4)));
    // The delete was taken before stroke 4, yet it is expected after it, at the end of the reply.
    // The next append's reply no longer has it: a delete is told once to a painter who keeps
    // appending.
    EXPECT_EQ(replyKeys(told.body), (Keys{kKiwi + "/3", kLemon + "/4", "delete"}));
    EXPECT_EQ(replyKeys(lemon.post(appendCommand(kCanvas, makeStroke(kLemon, 5))).body),
              (Keys{kLemon + "/5"}));
    EXPECT_EQ(replyKeys(lemon.post(getStrokesCommand(kCanvas)).body),
              (Keys{kLemon + "/2", kKiwi + "/3", kLemon + "/4", kLemon + "/5"}));
}

TEST_F(ServerE2E, GetStrokesAndSearch) {
    auto server = start();
    HttpClient client(server->port());
    // Client times against the order of arrival: the server's time orders them.
    client.post(appendCommand("lemon@1", makeStroke(kKiwi, 900)));
    client.post(appendCommand("lemon@1", makeStroke(kLemon, 5)));
    client.post(appendCommand("plum@2", makeStroke(kLemon, 6)));
    EXPECT_EQ(replyKeys(client.post(getStrokesCommand("lemon@1")).body),
              (Keys{kKiwi + "/900", kLemon + "/5"}));
    // An unknown canvas is empty, and stays unknown: search lists canvases that were changed.
    const HttpReply empty = client.post(getStrokesCommand("kiwi@3"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    // A canvas without changes answers 200 with sequence 0, not an error, so a client can begin
    // from it as from any other.
    EXPECT_EQ(empty.header("Kelvaro-Seq"), "0");

    // The search goes by who painted, not by the canvas id: "kiwi" finds lemon@1, where kiwi has a
    // stroke, and not kiwi@3, which was only read. For "lemon" both canvases match, and plum@2,
    // which took the latest append, comes first. An empty nickname matches every changed canvas.
    EXPECT_EQ(client.post(searchCanvasListCommand("x@1", "kiwi")).body, "lemon@1\n");
    EXPECT_EQ(client.post(searchCanvasListCommand("x@1", "lemon")).body, "plum@2\nlemon@1\n");
    EXPECT_EQ(client.post(searchCanvasListCommand("x@1", "")).body, "plum@2\nlemon@1\n");
    EXPECT_EQ(client.post(searchCanvasListCommand("x@1", "nobody")).body, "");
    EXPECT_EQ(client.get("/healthz").body, "ok\n");
}

TEST_F(ServerE2E, BadRequestsAreRefusedAndChangeNothing) {
    // Both limits are set low so that small inputs can pass them.
    auto server = start({"--max-body", "4096", "--max-points", "5"});
    HttpClient client(server->port());
    client.post(appendCommand(kCanvas, makeStroke(kKiwi, 1)));
    const std::string strokesBefore = client.post(getStrokesCommand(kCanvas)).body;
    const std::string canvasesBefore = client.post(searchCanvasListCommand("x", "")).body;

    KVStroke tooLong = makeStroke(kKiwi, 2);
    // 1000 points break both limits. The expected message is the one about bytes, so the length of
    // the line is judged before its points are counted. The stroke with 6 points is short enough
    // to get as far as the limit of 5.
    tooLong.points_x.assign(1000, 1);
    tooLong.points_y.assign(1000, 2);
    KVStroke tooMany = makeStroke(kKiwi, 3);
    tooMany.points_x.assign(6, 1);
    tooMany.points_y.assign(6, 2);
    KVStroke tabbed = makeStroke("kiwi@\t1", 4);
    // Messages stand here without the line break that the loop adds. The NUL case gives its
    // length, 11 for ten characters and the NUL, because a plain literal would end before the NUL.
    // The escape case is split in two literals because "\x1b1" would be read as one longer hex
    // escape. The id of 257 bytes is one over the limit.
    const struct {
        std::string method, target, body;
        int status;
        std::string message;
    } cases[] = {
        {"POST", "/", appendCommand(kCanvas, tooLong), 413,
         "the command line is longer than 4096 bytes"},
        {"POST", "/", appendCommand(kCanvas, tooMany), 413, "the stroke has 6 points, more than 5"},
        {"POST", "/",
         appendCommand(kCanvas, makeStroke(kKiwi, 5)) + "\n" + getStrokesCommand(kCanvas), 400,
         "the body holds a line break: send one command line"},
        {"POST", "/", appendCommand(kCanvas, makeStroke(kKiwi + "\r", 5)), 400,
         "the body holds a line break: send one command line"},
        {"POST", "/", kCanvas + std::string(": append: \0", 11) + makeStroke(kKiwi, 6).toString(),
         400, "the body holds a NUL byte"},
        {"POST", "/", "just some text", 400,
         "not a command line: expected \"<canvas id>: <command>: <argument>\""},
        {"POST", "/", appendCommand("", makeStroke(kKiwi, 7)), 400, "the canvas id is empty"},
        {"POST", "/", appendCommand("kiwi 1", makeStroke(kKiwi, 8)), 400,
         "the canvas id holds a space or a control character"},
        {"POST", "/",
         appendCommand("kiwi\x1b"
                       "1",
                       makeStroke(kKiwi, 8)),
         400, "the canvas id holds a space or a control character"},
        {"POST", "/", appendCommand(std::string(257, 'k'), makeStroke(kKiwi, 9)), 400,
         "the canvas id is longer than 256 bytes"},
        {"POST", "/", kCanvas + ": draw: " + makeStroke(kKiwi, 10).toString(), 400,
         "unknown command: expected append, delete, get_strokes or search_canvas_list"},
        {"POST", "/", appendCommand(kCanvas, makeStroke("", 11)), 400,
         "the stroke has no user_name"},
        {"POST", "/", appendCommand(kCanvas, tabbed), 400,
         "the stroke's user_name holds a space or a control character"},
        {"POST", "/", deleteCommand(kCanvas, makeStroke("", 1)), 400,
         "the stroke has no user_name"},
        {"POST", "/", kCanvas + ": search_canvas_list: kiwi", 400,
         "search_canvas_list expects \"nickname:<nickname>\""},
        {"POST", "/canvas", appendCommand(kCanvas, makeStroke(kKiwi, 12)), 404, kNotFound},
        {"GET", "/index.htm", "", 404, kNotFound},
        {"PUT", "/", appendCommand(kCanvas, makeStroke(kKiwi, 13)), 404, kNotFound},
    };
    for (const auto& c : cases) {
        // A new client for each case keeps whatever a refusal does to its connection from touching
        // the next case.
        HttpClient fresh(server->port());
        const HttpReply reply = fresh.send(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status)
            << c.method << " " << c.target << " " << c.body.substr(0, 80);
        EXPECT_EQ(reply.body, c.message + "\n") << c.body.substr(0, 80);
    }
    EXPECT_EQ(client.post(getStrokesCommand(kCanvas)).body, strokesBefore);
    EXPECT_EQ(client.post(searchCanvasListCommand("x", "")).body, canvasesBefore);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(ServerE2E, NoConnectionBeyondTheCap) {
    auto server = start({"--max-connections", "2"});
    // Two connections in the middle of a request hold both places.
    RawConnection one(server->port()), two(server->port());
    // Without the blank line that ends the headers the request is incomplete, so the server cannot
    // answer it and the connection does not count as idle.
    one.send("GET /healthz HTTP/1.1\r\n");
    two.send("GET /healthz HTTP/1.1\r\n");
    // The server needs time to take in both connections; otherwise the third could still find a
    // free place and the expected failure would not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpClient three(server->port());
    EXPECT_THROW(three.get("/healthz"), HttpFailure);
    // Once they wait for their next request, a new connection takes the place of the one idle
    // longest.
    one.send("Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(one.receiveUntil("ok\n", std::chrono::seconds(3))), 200);
    // The server marks a connection idle once its reply is written, on its own I/O thread,
    // which may be after the client has read the reply: a pause makes one the longest idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // This request ends some 200 ms after the other was answered, so one has been idle longer and
    // is the connection given up for three, while two stays open.
    two.send("Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(two.receiveUntil("ok\n", std::chrono::seconds(3))), 200);
    EXPECT_EQ(three.get("/healthz").status, 200);
    EXPECT_TRUE(one.closedByServer());
    EXPECT_FALSE(two.closedByServer());
}

// Several clients append as fast as they can until the server goes away on `sig`, sent once
// 300 appends were acknowledged. After a restart every append that had a 2xx reply is there.
// Returns the server's exit status.
int burstUntilSignal(ServerE2E& test, int sig) {
    auto server = test.start();
    const unsigned short port = server->port();
    std::mutex mutex;
    // Guarded by the mutex while the clients run. The counter beside it is atomic, so the waiting
    // loop can poll it without the lock.
    std::set<std::string> acknowledged;
    std::atomic<int> replies{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            HttpClient client(port);
            // A name for each client keeps the keys apart, as in "burst3@1/17". Clients 0, 2 and 4
            // share canvas burst@0 and the odd ones burst@1, so several write to each canvas at
            // once.
            const std::string user = "burst" + std::to_string(c) + "@1";
            for (int i = 1; i <= 5000; ++i) {
                try {
                    const KVStroke s = makeStroke(user, i);
                    const HttpReply r =
                        client.post(appendCommand("burst@" + std::to_string(c % 2), s));
                    if (r.status / 100 != 2) continue;
                    std::lock_guard lock(mutex);
                    // A key is recorded only once its 2xx reply has been read. An append cut off
                    // by the signal is in doubt and is left out, whether or not it was stored.
                    acknowledged.insert(user + "/" + std::to_string(i));
                    ++replies;
                } catch (const HttpFailure&) {
                    return;  // the server is gone
                }
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (replies < 300 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This must not return early: the threads have to be joined before their vector is destroyed,
    // or the program terminates. The signal therefore goes out even when the burst was too slow,
    // which also ends the clients.
    EXPECT_GE(replies, 300) << "the burst did not get going";
    server->process().signal(sig);
    for (std::thread& t : clients) t.join();
    // A server still running after 30 seconds gives -1, which neither caller expects. The set can
    // be read without the lock from here on, since the clients are joined.
    const int status = server->process().wait(std::chrono::seconds(30)).value_or(-1);

    auto again = test.start();
    HttpClient client(again->port());
    std::set<std::string> stored;
    for (const char* canvas : {"burst@0", "burst@1"}) {
        for (const std::string& key : replyKeys(client.post(getStrokesCommand(canvas)).body))
            stored.insert(key);
    }
    for (const std::string& key : acknowledged)
        EXPECT_TRUE(stored.count(key)) << key << " was lost";
    // More may be stored than was acknowledged, when a stroke was written but its reply never
    // arrived, so the two sets need not be equal.
    EXPECT_GE(stored.size(), acknowledged.size());
    EXPECT_EQ(again->stop(), 0);
    return status;
}

TEST_F(ServerE2E, EveryAcknowledgedAppendSurvivesAKill) {
    // SIGKILL cannot be caught, so no shutdown code runs and an append must already be durable
    // when its reply goes out. Death by signal 9 is expected as status 137.
    EXPECT_EQ(burstUntilSignal(*this, SIGKILL), 128 + SIGKILL);
}

// SIGTERM in the middle of a burst: the requests in flight are answered, and the server ends
// cleanly.
TEST_F(ServerE2E, SigtermFinishesTheRequestsInFlightAndExitsCleanly) {
    // Status 0 rather than 128 + SIGTERM shows that the server handled the signal and ended by
    // itself.
    EXPECT_EQ(burstUntilSignal(*this, SIGTERM), 0);
}

}  // namespace

}  // namespace kvtest
