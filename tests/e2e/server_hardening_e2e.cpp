// kelvaro-server end to end against what a forger, a greedy client or a bad request does: users
// own their ids, one address cannot shut the others out, replies hold bounded memory and reach a
// slow reader, framing is by the book, and bad input stores nothing. Every load is bounded in
// count and time and stays on 127.0.0.0/8.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "server/storage/SqliteStorage.h"
#include "tests/e2e/raw_connection.h"
#include "tests/e2e/server_attack_util.h"
#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using Keys = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
const std::string kCanvas = "kiwi@20100315092805121";
const std::string kPainter = "kiwi@20100315092805120";
const std::string kJoiner = "lemon@20100314205001007";

std::uintmax_t bytesOnDisk(const std::string& db) {
    std::uintmax_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(db + suffix, ec);
        if (!ec) total += n;
    }
    return total;
}

class HardeningE2E : public ::testing::Test {
  public:
    std::string db() const { return dir.path() + "/kelvaro.sqlite3"; }
    std::string log() const { return dir.path() + "/server.log"; }
    std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--db", db()});
        return std::make_unique<ServerProcess>(extra, log());
    }
    // Stores `strokes` strokes of `points` points each on kCanvas before the server starts,
    // through the storage itself: quicker than as many requests.
    void fill(int strokes, int points) { fillCanvas(db(), kCanvas, kPainter, strokes, points); }

    TempDir dir{"kelvaro-e2e-hard"};
};

TEST_F(HardeningE2E, ALateJoinerIsSentOnlyWhatCameAfterItsGetStrokes) {
    // More strokes than one piece of a streamed reply holds.
    fill(1200, 3);
    auto server = start();
    HttpClient joiner(server->port());
    joiner.identify(kJoiner, "0123456789abcdef0123456789abcdef");
    const HttpReply all = joiner.post(getStrokesCommand(kCanvas));
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_TRUE(all.chunked);
    EXPECT_EQ(replyKeys(all.body).size(), 1200u);
    HttpClient painter(server->port());
    painter.post(appendCommand(kCanvas, makeStroke(kPainter, 9000)));
    // The joiner's first append brings what came since its get_strokes, not the canvas again.
    const HttpReply first = joiner.post(appendCommand(kCanvas, makeStroke(kJoiner, 9001)));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(replyKeys(first.body), (Keys{kPainter + "/9000", kJoiner + "/9001"}));
    // A client that names no user is answered as before: the whole canvas with its append.
    HttpClient anonymous(server->port());
    EXPECT_EQ(replyKeys(anonymous.post(getStrokesCommand(kCanvas)).body).size(), 1202u);
    EXPECT_EQ(
        replyKeys(anonymous.post(appendCommand(kCanvas, makeStroke("pear@1", 9002))).body).size(),
        1203u);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(HardeningE2E, NobodyWritesUnderAnIdBoundToAnotherSecret) {
    auto server = start();
    HttpClient owner(server->port());
    owner.identify(kPainter, "owner-secret-0123456789");
    ASSERT_EQ(owner.post(appendCommand(kCanvas, makeStroke(kPainter, 1))).status, 200);
    ASSERT_EQ(owner.post(appendCommand(kCanvas, makeStroke(kPainter, 2))).status, 200);
    const struct {
        std::string secret, command;
    } forgeries[] = {
        {"", deleteCommand(kCanvas, makeStroke(kPainter, 1))},
        {"forger-secret-0123456789", deleteCommand(kCanvas, makeStroke(kPainter, 2))},
        {"", appendCommand(kCanvas, makeStroke(kPainter, 3))},
        {"forger-secret-0123456789", appendCommand(kCanvas, makeStroke(kPainter, 4))},
    };
    for (const auto& f : forgeries) {
        const HttpReply r = postAs(server->port(), kPainter, f.secret, f.command);
        EXPECT_EQ(r.status, 403) << f.command;
        EXPECT_EQ(r.body, "user id taken\n");
    }
    HttpClient reader(server->port());
    EXPECT_EQ(replyKeys(reader.post(getStrokesCommand(kCanvas)).body),
              (Keys{kPainter + "/1", kPainter + "/2"}));

    // An id first written without a secret is never anyone's: a client with a secret is told
    // it is taken (and goes on under another), never answered with the first writer's stroke
    // as if it were its own, and the first writer goes on as before.
    HttpClient squatter(server->port());
    ASSERT_EQ(squatter.post(appendCommand(kCanvas, makeStroke(kJoiner, 77, 90))).status, 200);
    HttpClient victim(server->port());
    victim.identify(kJoiner, "victim-secret-0123456789");
    const HttpReply squatted = victim.post(appendCommand(kCanvas, makeStroke(kJoiner, 77, 10)));
    EXPECT_EQ(squatted.status, 403);
    EXPECT_EQ(squatted.body, "user id taken\n");
    EXPECT_EQ(victim.post(appendCommand(kCanvas, makeStroke(kJoiner, 78))).status, 403);
    EXPECT_EQ(squatter.post(appendCommand(kCanvas, makeStroke(kJoiner, 79))).status, 200);
    EXPECT_EQ(owner.post(deleteCommand(kCanvas, makeStroke(kPainter, 1))).status, 200);
    EXPECT_EQ(replyKeys(reader.post(getStrokesCommand(kCanvas)).body),
              (Keys{kPainter + "/2", kJoiner + "/77", kJoiner + "/79"}));
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(HardeningE2E, OneAddressCannotShutTheOthersOut) {
    auto server = start({"--max-per-address", "16", "--write-rate", "2", "--write-burst", "3"});
    // 200 idle connections from one address: all but its share are closed at once.
    std::vector<std::unique_ptr<RawConnection>> hog;
    for (int i = 0; i < 200; ++i)
        hog.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int open = 0;
    for (auto& c : hog) open += c->connected() && !c->closedByServer() ? 1 : 0;
    EXPECT_LE(open, 16);
    // Another address is served all the same.
    HttpClient other(server->port(), "127.0.0.2");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(other.get("/healthz").status, 200);

    // Writes have a share per address too: past the burst, 429 with the time to wait.
    HttpClient writer(server->port(), "127.0.0.3");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(writer.post(appendCommand(kCanvas, makeStroke(kPainter, 10 + i))).status, 200);
    const HttpReply limited = writer.post(appendCommand(kCanvas, makeStroke(kPainter, 20)));
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(limited.retry_after.empty());
    EXPECT_EQ(writer.post(getStrokesCommand(kCanvas)).status, 200);  // reads are not writes
    EXPECT_EQ(other.post(appendCommand(kCanvas, makeStroke(kJoiner, 21))).status, 200);
    hog.clear();
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(HardeningE2E, RepliesHoldLittleMemoryAndReachASlowReaderWhole) {
    // About 4 MB of strokes, more than a catch-up that is held whole.
    fill(2100, 200);
    // The address sanitizer's quarantine would keep every freed byte resident: keep it small,
    // as no release build has one.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=4";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    auto server = start({"--min-send-rate", "100000"});
    const pid_t pid = server->process().pid();
    HttpClient warm(server->port());
    const std::size_t whole = warm.post(getStrokesCommand(kCanvas)).body.size();
    ASSERT_GT(whole, std::size_t(3) << 20);
    const long before = rssKiB(pid);

    // Readers that ask for the canvas and never read: each holds a piece at most, and is cut.
    std::vector<std::unique_ptr<RawConnection>> stopped;
    for (int i = 0; i < 40; ++i) {
        stopped.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.4", 4096));
        stopped.back()->send(request("POST", "/", getStrokesCommand(kCanvas)));
    }
    // And users new to the canvas whose first append brings all of it, never read either.
    for (int i = 0; i < 20; ++i) {
        stopped.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.6", 4096));
        stopped.back()->send(request(
            "POST", "/",
            appendCommand(kCanvas, makeStroke("new" + std::to_string(i) + "@1", 7000 + i))));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long during = rssKiB(pid);
    EXPECT_LT(during - before, 80 * 1024) << "KiB before " << before << ", during " << during;
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (auto& c : stopped) {
        const std::string got = c->receive(std::chrono::milliseconds(2000));
        EXPECT_LT(got.size(), whole);
        EXPECT_TRUE(c->closedByServer());
    }
    stopped.clear();

    // A reader that takes its time, longer than any one deadline, still gets every byte.
    RawConnection slow(server->port(), "127.0.0.5", 8192);
    slow.send(request("POST", "/", getStrokesCommand(kCanvas)));
    const std::string got = slow.receive(std::chrono::milliseconds(3000), 300000);
    EXPECT_GT(got.size(), whole);  // the body, its chunk sizes and the header
    EXPECT_NE(got.find("\r\n0\r\n\r\n"), std::string::npos) << "no last chunk";

    // A catch-up read in pages holds what one held whole would: every live stroke, the user's
    // own, and the delete line last.
    HttpClient painter(server->port());
    ASSERT_EQ(painter.post(deleteCommand(kCanvas, makeStroke(kPainter, 1000))).status, 200);
    HttpClient newcomer(server->port());
    const HttpReply caught = newcomer.post(appendCommand(kCanvas, makeStroke("late@1", 8000)));
    ASSERT_EQ(caught.status, 200);
    EXPECT_TRUE(caught.chunked);
    const Keys keys = replyKeys(caught.body);
    ASSERT_EQ(keys.size(), 2100u + 20u + 1u);  // the filled, the new users', the delete line
    EXPECT_EQ(keys.front(), kPainter + "/1001");
    EXPECT_EQ(keys[keys.size() - 2], "late@1/8000");
    EXPECT_EQ(keys.back(), "delete");
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(HardeningE2E, OnlyALoneChunkedFramesABody) {
    auto server = start();
    const std::string smuggled =
        request("POST", "/", appendCommand(kCanvas, makeStroke(kJoiner, 666)));
    const std::string codings[] = {"gzip", "chunked, gzip", "gzip, chunked", "identity",
                                   "chunked\r\nTransfer-Encoding: chunked"};
    for (const std::string& coding : codings) {
        RawConnection c(server->port());
        c.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding + "\r\n\r\n" +
               smuggled);
        const std::string got = c.receive(std::chrono::milliseconds(3000));
        EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << coding << ": " << got.substr(0, 80);
        EXPECT_EQ(count(got, "Content-Type: "), 1u) << coding;  // one reply, the body unread
        EXPECT_TRUE(c.closedByServer()) << coding;
    }
    // A lone chunked body is a command like any other.
    const std::string command = appendCommand(kCanvas, makeStroke(kPainter, 5));
    RawConnection chunked(server->port());
    std::ostringstream size;
    size << std::hex << command.size();
    chunked.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 size.str() + "\r\n" + command + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.receive(std::chrono::milliseconds(3000)).rfind("HTTP/1.1 200", 0), 0u);
    HttpClient reader(server->port());
    EXPECT_EQ(replyKeys(reader.post(getStrokesCommand(kCanvas)).body), (Keys{kPainter + "/5"}));

    // HEAD is GET without the body, on a connection that stays usable.
    RawConnection head(server->port());
    head.send(request("HEAD", "/healthz", "") + request("HEAD", "/canvas/" + kCanvas + ".png", "") +
              request("HEAD", "/canvas/" + kCanvas + "/events", "") +
              request("GET", "/readyz", ""));
    const std::string got = head.receive(std::chrono::milliseconds(1500));
    EXPECT_EQ(count(got, "HTTP/1.1 200 OK"), 4u) << got;
    EXPECT_NE(got.find("Content-Length: 3\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("image/png"), std::string::npos) << got;
    // A change stream's header, without the stream: the connection goes on to the next request.
    EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
    EXPECT_EQ(got.find("ok\n"), std::string::npos) << got;
    EXPECT_NE(got.find("ready\n"), std::string::npos) << got;
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(HardeningE2E, AStorageCallEndsAtItsTimeLimit) {
    auto server = start({"--storage-timeout", "500"});
    HttpClient client(server->port());
    ASSERT_EQ(client.post(appendCommand(kCanvas, makeStroke(kPainter, 1))).status, 200);
    // Another process holds the database's write lock and does not let go.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = Clock::now();
    EXPECT_EQ(client.post(appendCommand(kCanvas, makeStroke(kPainter, 2))).status, 503);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(client.get("/readyz").status, 503);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The client sends again, and it goes through.
    EXPECT_EQ(client.post(appendCommand(kCanvas, makeStroke(kPainter, 2))).status, 200);
    EXPECT_EQ(client.get("/readyz").status, 200);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(HardeningE2E, ADatabaseFileMadeWritableAgainServesWithoutARestart) {
    // File modes do not bind root: then the server runs as nobody.
    std::vector<std::string> as;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        as = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    const std::vector<std::string> args = {"--db", db(), "--storage-timeout", "500"};
    {
        ServerProcess first(args, log(), 0, as);
        HttpClient client(first.port());
        ASSERT_EQ(client.post(appendCommand(kCanvas, makeStroke(kPainter, 1))).status, 200);
        ASSERT_EQ(first.stop(), 0);
    }
    // Started on a file it cannot write: alive, not ready, writes refused for now.
    ASSERT_EQ(::chmod(db().c_str(), 0444), 0);
    ServerProcess server(args, log(), 0, as);
    HttpClient client(server.port());
    EXPECT_EQ(client.get("/healthz").status, 200);
    EXPECT_EQ(client.get("/readyz").status, 503);
    EXPECT_EQ(client.post(appendCommand(kCanvas, makeStroke(kPainter, 2))).status, 503);
    // Writable again: the next request opens it anew, without a restart.
    ASSERT_EQ(::chmod(db().c_str(), 0644), 0);
    EXPECT_EQ(client.get("/readyz").status, 200);
    EXPECT_EQ(client.post(appendCommand(kCanvas, makeStroke(kPainter, 2))).status, 200);
    EXPECT_EQ(replyKeys(client.post(getStrokesCommand(kCanvas)).body),
              (Keys{kPainter + "/1", kPainter + "/2"}));
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(HardeningE2E, WhatChangesNothingStoresNothing) {
    auto server = start();
    HttpClient client(server->port());
    ASSERT_EQ(client.post(appendCommand(kCanvas, makeStroke(kPainter, 1))).status, 200);
    const std::uintmax_t before = bytesOnDisk(db());
    // A user name of a megabyte, and deletes of what is not there with bodies of 600 KB.
    const HttpReply huge =
        client.post(appendCommand(kCanvas, makeStroke(std::string(1000000, 'u'), 2)));
    EXPECT_EQ(huge.status, 400);
    EXPECT_NE(huge.body.find("longer than 256 bytes"), std::string::npos) << huge.body;
    for (int i = 0; i < 20; ++i) {
        const HttpReply r =
            client.post(deleteCommand(kCanvas, bigStroke(kPainter, 100 + i, 60000)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_LT(bytesOnDisk(db()) - before, 64u * 1024) << "before " << before;
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace

}  // namespace kvtest
