// kelvaro-server end to end against many addresses at once: the connection idle longest makes
// room for a new address when every place is taken, an address's change streams are capped
// apart from its commands, the connections fit the limit of open files, requests are framed as
// HTTP/1.1 asks of a server, and behind a trusted proxy (a real nginx, configured by the recipe
// the README shows) each client keeps its own shares. Everything stays on 127.0.0.0/8, every
// load is bounded in count and time.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/nginx_proxy.h"
#include "tests/e2e/raw_connection.h"
#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;
const std::string kCanvas = "kiwi@20100315092805121";
const std::string kPainter = "kiwi@20100315092805120";
const std::string kEvents = "/" + protocol::eventsPath(kCanvas);
const std::string kPicture = "/" + protocol::picturePath(kCanvas);

// A GET /healthz on a connection of its own from `from`, left open; true when it was answered.
bool healthzAnswered(std::vector<std::unique_ptr<RawConnection>>& held, unsigned short port,
                     const std::string& from) {
    held.push_back(std::make_unique<RawConnection>(port, from));
    held.back()->send(request("GET", "/healthz", ""));
    return statusOf(held.back()->receiveUntil("ok\n", 5s)) == 200;
}

// One request on a connection of its own from `from`, with `headers` besides; its status.
int statusOnce(unsigned short port, const std::string& from, const std::string& method,
               const std::string& target, const std::string& body,
               const std::string& headers = "") {
    RawConnection c(port, from);
    c.send(request(method, target, body, "Connection: close\r\n" + headers));
    return statusOf(c.receive(3000ms));
}

class SharesE2E : public ::testing::Test {
  public:
    std::string log() const { return dir.path() + "/server.log"; }
    std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {},
                                         const std::vector<std::string>& as = {}) {
        extra.insert(extra.begin(), {"--db", dir.path() + "/kelvaro.sqlite3"});
        return std::make_unique<ServerProcess>(extra, log(), 0, as);
    }

    TempDir dir{"kelvaro-e2e-shares"};
};

TEST_F(SharesE2E, ANewAddressIsAnsweredWhileManyAddressesHoldEveryPlace) {
    // Streams from a few addresses and an idle connection from each of many more take every
    // place: 900 streams from 15 addresses and 100 idle connections, a tenth of the default
    // 10,000 places taken by 9,000 streams and 1,000 idle connections.
    auto server = start({"--max-connections", "1000", "--max-streams-per-address", "64"});
    std::vector<std::unique_ptr<EventStreamClient>> streams;
    for (int i = 0; i < 900; ++i) {
        streams.push_back(std::make_unique<EventStreamClient>(
            server->port(), kEvents, "", 0, "127.1.0." + std::to_string(1 + i / 60)));
        ASSERT_EQ(streams.back()->status(), 200) << i;
    }
    // The first 20 idle connections are the ones idle longest.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 100; ++i) {
        if (i == 20) std::this_thread::sleep_for(300ms);
        idle.push_back(
            std::make_unique<RawConnection>(server->port(), "127.2.0." + std::to_string(1 + i)));
        ASSERT_TRUE(idle.back()->connected());
    }
    std::this_thread::sleep_for(300ms);

    std::vector<std::unique_ptr<RawConnection>> fresh;
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += healthzAnswered(fresh, server->port(), "127.3.0.1");
    EXPECT_EQ(answered, 20);
    for (std::size_t i = 0; i < idle.size(); ++i)
        EXPECT_EQ(idle[i]->closedByServer(), i < 20) << "idle connection " << i;

    // The streams were left alone, and still carry the changes.
    EXPECT_EQ(statusOnce(server->port(), "127.3.0.2", "POST", "/",
                         appendCommand(kCanvas, makeStroke(kPainter, 1))),
              200);
    for (auto* stream : {streams.front().get(), streams.back().get()}) {
        const auto event = stream->next("message", 10s);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->id, "1");
    }
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(SharesE2E, AnAddressStreamsApartFromItsCommands) {
    auto server = start({"--max-per-address", "8", "--max-streams-per-address", "4"});
    std::vector<std::unique_ptr<EventStreamClient>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(
            std::make_unique<EventStreamClient>(server->port(), kEvents, "", 0, "127.0.0.5"));
        ASSERT_EQ(streams.back()->status(), 200) << i;
    }
    {
        EventStreamClient fifth(server->port(), kEvents, "", 0, "127.0.0.5");
        EXPECT_EQ(fifth.status(), 503);
        EXPECT_NE(fifth.head().find("Retry-After: "), std::string::npos);
        EventStreamClient other(server->port(), kEvents, "", 0, "127.0.0.6");
        EXPECT_EQ(other.status(), 200);
    }
    // The address's whole share of connections is still there for its commands.
    std::vector<std::unique_ptr<HttpClient>> commands;
    for (int i = 0; i < 8; ++i) {
        commands.push_back(std::make_unique<HttpClient>(server->port(), "127.0.0.5"));
        EXPECT_EQ(commands.back()->get("/healthz").status, 200) << i;
    }
    EXPECT_THROW(HttpClient(server->port(), "127.0.0.5").get("/healthz"), HttpFailure);
    // A stream that ends gives its place among the address's streams back (a stream comes as
    // a connection first: the commands make room for it).
    commands.clear();
    streams.pop_back();
    bool reopened = false;
    for (int attempt = 0; attempt < 50 && !reopened; ++attempt) {
        try {
            // Until the server has seen the commands' connections go, the address is refused.
            EventStreamClient again(server->port(), kEvents, "", 0, "127.0.0.5");
            reopened = again.status() == 200;
        } catch (const HttpFailure&) {
        }
        if (!reopened) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reopened);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(SharesE2E, ConnectionsFitTheLimitOfOpenFiles) {
    if (!std::filesystem::exists("/usr/bin/prlimit"))
        GTEST_SKIP() << "no /usr/bin/prlimit (util-linux) to start the server with a low limit";
    // The soft limit is raised to the hard one, and the connections fitted to what it leaves.
    auto server = start({}, {"/usr/bin/prlimit", "--nofile=256:400", "--"});
    const std::string said = readFile(log());
    EXPECT_NE(said.find("--max-connections lowered from 10000 to "), std::string::npos) << said;
    EXPECT_NE(said.find("the limit of open files is 400"), std::string::npos) << said;
    // Idle connections from 17 addresses, more than the limit itself.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 17 * 24; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server->port(),
                                                       "127.4.0." + std::to_string(1 + i / 24)));
    }
    std::this_thread::sleep_for(300ms);
    std::vector<std::unique_ptr<RawConnection>> fresh;
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += healthzAnswered(fresh, server->port(), "127.5.0.1");
    EXPECT_EQ(answered, 20);
    idle.clear();
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(SharesE2E, RequestsAreFramedAsHttp11AsksOfAServer) {
    auto server = start();
    HttpClient painter(server->port());
    ASSERT_EQ(painter.post(appendCommand(kCanvas, makeStroke(kPainter, 1))).status, 200);
    const std::string smuggled = appendCommand(kCanvas, makeStroke(kPainter, 666));
    std::ostringstream chunked;
    chunked << std::hex << smuggled.size() << "\r\n" << smuggled << "\r\n0\r\n\r\n";
    const std::string absolute = appendCommand(kCanvas, makeStroke(kPainter, 2));
    const std::string host = "http://127.0.0.1:" + std::to_string(server->port());
    const struct {
        const char* what;
        std::string bytes;
        int status;
        bool closed;
        std::string shown;  // in the reply
    } rows[] = {
        {"HTTP/1.0, chunked, keep-alive",
         "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             chunked.str(),
         400, true, ""},
        {"HTTP/1.0, another coding",
         "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         400, true, ""},
        {"HTTP/1.0 GET, chunked",
         "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         400, true, ""},
        {"HTTP/1.0 without a coding", "GET /healthz HTTP/1.0\r\n\r\n", 200, true, "ok\n"},
        {"a command in absolute form", request("POST", host + "/", absolute), 200, false, ""},
        {"a picture in absolute form, with a query", request("GET", host + kPicture + "?x=1", ""),
         200, false, "image/png"},
        {"a picture with a query", request("GET", kPicture + "?x=1&scale=2", ""), 200, false,
         "image/png"},
        {"a stream with a query", request("GET", kEvents + "?x=1&since=0", ""), 200, false,
         "text/event-stream"},
    };
    for (const auto& row : rows) {
        RawConnection c(server->port());
        c.send(row.bytes);
        const std::string got = c.receive(700ms);
        EXPECT_EQ(statusOf(got), row.status) << row.what << ": " << got.substr(0, 80);
        EXPECT_EQ(c.closedByServer(), row.closed) << row.what;
        EXPECT_NE(got.find(row.shown), std::string::npos) << row.what << ": " << got;
    }
    EXPECT_EQ(replyKeys(painter.post(getStrokesCommand(kCanvas)).body),
              (Keys{kPainter + "/1", kPainter + "/2"}));
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(SharesE2E, OnlyATrustedProxyNamesTheClient) {
    auto server = start({"--trusted-proxy", "127.0.0.9/32", "--write-rate", "1", "--write-burst",
                         "2", "--max-per-address", "4", "--max-streams-per-address", "1"});
    int stroke = 0;
    const struct {
        const char* from;
        std::string forwarded_for;
        int status;
        const char* what;
    } writes[] = {
        {"127.0.0.9", "192.0.2.1", 200, "a client behind the proxy"},
        {"127.0.0.9", "192.0.2.1", 200, "writes its burst"},
        {"127.0.0.9", "192.0.2.1", 429, "and no more"},
        {"127.0.0.9", "192.0.2.2", 200, "another client behind it has its own"},
        {"127.0.0.9", "203.0.113.7, 192.0.2.1", 429, "what a client adds itself changes nothing"},
        {"127.0.0.9", "", 200, "the proxy's own requests are its own"},
        {"127.0.0.10", "192.0.2.3", 200, "anyone else's header"},
        {"127.0.0.10", "192.0.2.4", 200, "is not read:"},
        {"127.0.0.10", "192.0.2.5", 429, "the address is its own"},
    };
    for (const auto& w : writes) {
        const std::string header =
            w.forwarded_for.empty() ? "" : "X-Forwarded-For: " + w.forwarded_for + "\r\n";
        EXPECT_EQ(statusOnce(server->port(), w.from, "POST", "/",
                             appendCommand(kCanvas, makeStroke(kPainter, ++stroke)), header),
                  w.status)
            << w.what;
    }
    // A proxy holds connections for many clients: more than one address's share.
    std::vector<std::unique_ptr<HttpClient>> proxied;
    for (int i = 0; i < 10; ++i) {
        proxied.push_back(std::make_unique<HttpClient>(server->port(), "127.0.0.9"));
        EXPECT_EQ(proxied.back()->get("/healthz").status, 200) << i;
    }
    // Streams are capped by the client the proxy names.
    const auto stream = [&](const std::string& client) {
        auto c = std::make_unique<RawConnection>(server->port(), "127.0.0.9");
        c->send(request("GET", kEvents, "", "X-Forwarded-For: " + client + "\r\n"));
        const int status = statusOf(c->receiveUntil("\r\n\r\n", 3s));
        return std::make_pair(status, std::move(c));
    };
    const auto first = stream("192.0.2.1");
    EXPECT_EQ(first.first, 200);
    EXPECT_EQ(stream("192.0.2.1").first, 503);
    EXPECT_EQ(stream("192.0.2.2").first, 200);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(SharesE2E, BehindNginxEachClientKeepsItsSharesAndTheStreamFlows) {
    if (!NginxProxy::available())
        GTEST_SKIP() << "no /usr/sbin/nginx (Debian's nginx) to put in front of the server";
    const std::string recipe = readFile(KELVARO_SOURCE_DIR "/docs/nginx-kelvaro.conf");
    ASSERT_FALSE(recipe.empty());
    EXPECT_NE(readFile(KELVARO_SOURCE_DIR "/README.md").find("```nginx\n" + recipe + "```\n"),
              std::string::npos)
        << "the README's proxy recipe is not docs/nginx-kelvaro.conf as it stands";

    auto server =
        start({"--trusted-proxy", "127.0.0.1", "--write-rate", "1", "--write-burst", "2"});
    NginxProxy nginx(dir.path(), recipe, {server->port()});
    const unsigned short proxy = nginx.port();

    EventStreamClient watcher(proxy, kEvents, "", 0, "127.0.0.21");
    ASSERT_EQ(watcher.status(), 200);
    // Every client comes from nginx's address, yet has its own write rate.
    HttpClient greedy(proxy, "127.0.0.22");
    HttpClient other(proxy, "127.0.0.23");
    EXPECT_EQ(greedy.post(appendCommand(kCanvas, makeStroke(kPainter, 1))).status, 200);
    EXPECT_EQ(greedy.post(appendCommand(kCanvas, makeStroke(kPainter, 2))).status, 200);
    EXPECT_EQ(greedy.post(appendCommand(kCanvas, makeStroke(kPainter, 3))).status, 429);
    EXPECT_EQ(other.post(appendCommand(kCanvas, makeStroke(kPainter, 4))).status, 200);
    // Each change reaches the watcher through nginx as it is stored, not when a buffer fills.
    for (const std::string id : {"1", "2", "3"}) {
        const auto event = watcher.next("message", 10s);
        ASSERT_TRUE(event) << "change " << id << " did not pass the proxy";
        EXPECT_EQ(event->id, id);
    }
    EXPECT_EQ(nginx.stop(), 0);
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace

}  // namespace kvtest
