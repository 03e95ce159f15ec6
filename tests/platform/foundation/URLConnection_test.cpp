/*
 * Checks HTTP transfers made with URLConnection, from the request bytes a scripted local server
 * receives to the order of reports the delegate gets. A test scripts the replies, creates a
 * connection, which starts it, and turns the run loop until Events has seen an end. Reports come
 * from the loop and never from the constructor. The last test runs the same machinery without the
 * headless loop, through a driver built on poll.
 */
#include "platform/foundation/URLConnection.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <memory>
#include <optional>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using foundation::RunLoop;
using foundation::URLConnection;
using foundation::URLError;
using foundation::URLRequest;
using testsupport::HttpReply;
using testsupport::ScriptedHttpServer;
using namespace std::chrono_literals;

// Records what a connection reports, in order.
struct Events : foundation::URLConnectionDelegate {
    std::string body;
    int pieces = 0;
    int finished = 0;
    int failed = 0;
    long status = 0;
    URLError error;
    // Stays true once set, so a single report out of order is still visible when the test ends.
    bool dataAfterEnd = false;
    int responses = 0;
    long responseStatus = 0;
    bool dataBeforeResponse = false;
    std::function<void()> onData;

    void connection_didReceiveResponse(URLConnection&, long statusCode) override {
        ++responses;
        responseStatus = statusCode;
    }
    void connection_didReceiveData(URLConnection&, std::string_view data) override {
        dataAfterEnd = dataAfterEnd || ended();
        dataBeforeResponse = dataBeforeResponse || responses == 0;
        body.append(data);
        ++pieces;
        // Runs last, since the handler may destroy the connection that is reporting.
        if (onData) onData();
    }
    void connectionDidFinishLoading(URLConnection&, long statusCode) override {
        ++finished;
        status = statusCode;
    }
    void connection_didFailWithError(URLConnection&, const URLError& e) override {
        ++failed;
        error = e;
    }
    // Counts both kinds of end, so waiting stops at either; tests then check that exactly one
    // came.
    bool ended() const { return finished + failed > 0; }
};

// The default time-out is longer than the five seconds runUntilEnded waits, so it does not end an
// ordinary test by itself.
URLRequest post(const std::string& url, std::string body, double timeout = 10.0) {
    URLRequest r = URLRequest::requestWithURL(url);
    r.setHTTPMethod("POST");
    r.setHTTPBody(std::move(body));
    r.setTimeoutInterval(timeout);
    return r;
}

bool runUntilEnded(const Events& e) {
    return RunLoop::main().runUntil([&] { return e.ended(); }, 5s);
}

// Every byte value, and more than libcurl's 1 KiB threshold for announcing a large body.
std::string awkwardBody() {
    // 40 rounds of 256 values and 8 bytes at the end make 10248 bytes. The very first byte is
    // zero, so treating the body as a C string would send nothing.
    std::string body;
    for (int round = 0; round < 40; ++round) {
        for (int c = 0; c < 256; ++c) body.push_back(char(c));
    }
    return body + "\r\n\xC3\xA9 end";
}

TEST(URLConnection, PostsTheBodyExactlyWithOnlyItsOwnHeaderFields) {
    ScriptedHttpServer server;
    Events e;
    const std::string body = awkwardBody();
    URLConnection connection(post(server.url(), body), e);
    ASSERT_TRUE(runUntilEnded(e));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain; charset=utf-8");
    // libcurl adds an Expect header to large posts on its own, and the server would then be asked
    // for an interim reply; the request must go without it.
    EXPECT_FALSE(requests[0].header("Expect"));
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
}

TEST(URLConnection, NamesTheIdentityItWasGivenAndNothingThatCouldBreakAHeader) {
    ScriptedHttpServer server;
    struct Case {
        foundation::ClientIdentity identity;
        std::optional<std::string> user, authorization;
    };
    // An empty user id or an empty field name leaves the identity out. In the last case the line
    // breaks would start a new header field, so both values are dropped whole instead of being
    // sent in part.
    const Case cases[] = {
        {{"", "", "Kelvaro-User"}, std::nullopt, std::nullopt},
        {{"kiwi@20100315092805120", "s3cret", "Kelvaro-User"},
         "kiwi@20100315092805120",
         "Bearer s3cret"},
        {{"kiwi@20100315092805120", "", ""}, std::nullopt, std::nullopt},
        {{"a\r\nX-Evil: 1", "b\n", "Kelvaro-User"}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        server.script({HttpReply{200, ""}});
        Events e;
        URLRequest request = post(server.url(), "x");
        request.setIdentity(c.identity);
        URLConnection connection(request, e);
        ASSERT_TRUE(runUntilEnded(e));
        // The server's list grows over the cases, so the last entry is the request of this one.
        const auto sent = server.requests().back();
        EXPECT_EQ(sent.header("Kelvaro-User"), c.user) << c.identity.user_id;
        EXPECT_EQ(sent.header("Authorization"), c.authorization) << c.identity.user_id;
        EXPECT_FALSE(sent.header("X-Evil"));
        EXPECT_EQ(sent.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

// A reply that stops after its header (a stream waiting for its first event) is already known
// for what it is.
TEST(URLConnection, GivesTheReplysStatusAndHeaderFieldsBeforeItsBody) {
    ScriptedHttpServer server;
    HttpReply busy{429, "slow down\n"};
    busy.headers = {{"Retry-After", "7"}};
    // The server stops after the header and sends the body only on releaseHeld, which leaves time
    // to look at the status and fields on their own.
    busy.pause_after = 0;
    server.script({busy});
    Events e;
    URLConnection connection(post(server.url(), "x"), e);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return e.responses > 0; }, 5s));
    EXPECT_EQ(e.responseStatus, 429);
    // Sent as "Retry-After" and asked for in lower case: field names are found whatever their
    // case.
    EXPECT_EQ(connection.responseHeader("retry-after"), "7");
    EXPECT_FALSE(connection.responseHeader("X-Absent"));
    EXPECT_EQ(e.pieces, 0);
    server.releaseHeld();
    ASSERT_TRUE(runUntilEnded(e));
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.body, "slow down\n");
    EXPECT_EQ(e.responses, 1);
    EXPECT_FALSE(e.dataBeforeResponse);
}

TEST(URLConnection, HandsEveryStatusWithItsBodyFromTheLoopOnly) {
    ScriptedHttpServer server;
    for (int status : {200, 204, 404, 503}) {
        // A 204 reply has no body by definition, so none is scripted for it.
        const std::string body = status == 204 ? "" : "reply " + std::to_string(status) + "\n";
        server.script({HttpReply{status, body}});
        Events e;
        URLConnection connection(post(server.url(), "x"), e);
        EXPECT_FALSE(e.ended()) << "the start call must not report";
        ASSERT_TRUE(runUntilEnded(e)) << status;
        EXPECT_EQ(e.finished, 1) << status;
        EXPECT_EQ(e.failed, 0) << status;
        EXPECT_EQ(e.status, status);
        EXPECT_EQ(e.body, body);
        EXPECT_FALSE(e.dataAfterEnd);
        EXPECT_FALSE(connection.isActive());
    }
}

TEST(URLConnection, FailuresComeOnceFromTheLoop) {
    ScriptedHttpServer server;
    HttpReply cut{200, std::string(5000, 'a')};
    // The reply holds 5000 bytes, but the connection closes after 100, so the delegate may get
    // data and must still be told of a failure.
    cut.cut_after = 100;
    HttpReply late{200, "late"};
    late.held = true;
    // Replies are used in the order requests arrive, so the first two cases below have to stay
    // first and in this order.
    server.script({cut, late});
    struct Case {
        const char* what;
        URLRequest request;
    };
    std::string closedPort;
    {
        // Starting a server and letting it go gives a port that was free a moment ago and that
        // nobody listens on now.
        ScriptedHttpServer gone;
        closedPort = gone.url();
    }
    const Case cases[] = {
        {"connection closed in the middle of the body", post(server.url(), "x")},
        {"time-out", post(server.url(), "x", 0.2)},
        {"nobody listening", post(closedPort, "x")},
        {"not a URL", post("http://", "x")},
    };
    for (const Case& c : cases) {
        Events e;
        URLConnection connection(c.request, e);
        EXPECT_FALSE(e.ended()) << c.what;
        ASSERT_TRUE(runUntilEnded(e)) << c.what;
        // One more turn after the end, so that a second report would be counted.
        RunLoop::main().runOnce(20ms);
        EXPECT_EQ(e.failed, 1) << c.what;
        EXPECT_EQ(e.finished, 0) << c.what;
        EXPECT_FALSE(e.error.description.empty()) << c.what;
    }
    // The reply that timed out on the client's side is still held by the server, so it is let go
    // before the server is destroyed.
    server.releaseHeld();
}

TEST(URLConnection, CancelledOrDestroyedConnectionsReportNothingMore) {
    ScriptedHttpServer server;
    HttpReply held{200, "too late"};
    held.held = true;
    // 300000 bytes are too many for one piece, so a count of one piece later shows that delivery
    // really stopped.
    server.script({held, HttpReply{200, std::string(300000, 'b')}});

    Events cancelled;
    URLConnection first(post(server.url(), "1"), cancelled);
    // Waits until the request has reached the server, so that cancel hits a transfer under way and
    // not one that has yet to start.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() == 1; }, 5s));
    first.cancel();
    server.releaseHeld();

    // A delegate that destroys its connection on the first piece of a long body.
    Events destroying;
    auto second = std::make_unique<URLConnection>(post(server.url(), "2"), destroying);
    // Destroys the connection inside its own callback, so the code that called the delegate must
    // not touch the connection afterwards.
    destroying.onData = [&] { second.reset(); };
    RunLoop::main().runUntil([&] { return destroying.pieces > 0; }, 5s);
    // Turns the loop for 200ms to let any late report from either connection show up.
    RunLoop::main().runUntil([] { return false; }, 200ms);
    EXPECT_FALSE(cancelled.ended());
    EXPECT_EQ(cancelled.pieces, 0);
    EXPECT_EQ(destroying.pieces, 1);
    EXPECT_FALSE(destroying.ended());
    EXPECT_EQ(RunLoop::main().transfersInFlight(), 0u);
}

// A GUI-less stand-in for an event loop that hosts the run loop through its driver seam.
struct PollDriver : foundation::RunLoopDriver {
    using Clock = std::chrono::steady_clock;
    std::map<int, Watch> sockets;
    // Empty means no timer is wanted. The run loop uses just one, so a new time replaces the old.
    std::optional<Clock::time_point> deadline;
    bool woken = false;

    void watchSocket(int socket, Watch what) override {
        if (what == Watch::Remove)
            sockets.erase(socket);
        else
            sockets[socket] = what;
    }
    void setTimer(long milliseconds) override {
        deadline.reset();
        // A negative time, such as the -1 for no timers, leaves the deadline empty; zero means due
        // at once.
        if (milliseconds >= 0) deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    }
    // Only notes the request. The work is done at the end of a turn, never inside the call that
    // asked for it.
    void wakeUp() override { woken = true; }

    // One turn: wait for a socket or the timer, dispatch, then the idle work.
    void turn() {
        // A copy of the watched sockets, because socketReady may call watchSocket and change the
        // map during the loop over them.
        std::vector<pollfd> fds;
        for (auto [s, w] : sockets) {
            // A value that is neither Read nor Write gets both events.
            const short events =
                short((w != Watch::Write ? POLLIN : 0) | (w != Watch::Read ? POLLOUT : 0));
            fds.push_back(pollfd{s, events, 0});
        }
        // Waits at most 10ms, and not at all when work is pending, so the caller gets to check its
        // condition often.
        long wait = woken ? 0 : 10;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // A deadline already past gives a negative rest, which poll would take as waiting
            // without end; it is raised to zero.
            wait = std::max(0L, std::min<long>(wait, long(left.count())));
        }
        const int ready = ::poll(fds.data(), fds.size(), int(wait));
        RunLoop& loop = RunLoop::main();
        for (const pollfd& p : fds) {
            if (ready > 0 && p.revents != 0)
                loop.socketReady(p.fd, p.revents & (POLLIN | POLLHUP | POLLERR),
                                 p.revents & POLLOUT);
        }
        if (deadline && Clock::now() >= *deadline) {
            // Cleared before the call, because timerExpired may set the next deadline, and
            // clearing afterwards would lose it.
            deadline.reset();
            loop.timerExpired();
        }
        if (woken) {
            // Cleared first for the same reason: work dispatched here may ask for another wake-up.
            woken = false;
            loop.dispatchPending();
        }
    }
};

TEST(RunLoopDriver, HostsTransfersAndIdleNotificationsInAnotherEventLoop) {
    ScriptedHttpServer server;
    server.script({HttpReply{201, "through the driver"}});
    PollDriver driver;
    // Set before the connection is created, so its sockets and timers are announced to the driver
    // from the start.
    RunLoop::main().setDriver(&driver);
    EXPECT_FALSE(RunLoop::main().runOnce(0ms)) << "a driven loop is not run headless";
    int delivered = 0;
    const int sender = 0;
    // Enqueues an idle notification when the transfer ends, so one request exercises the sockets,
    // the wake-up and the idle work of the driver.
    struct Announcing : Events {
        const int* sender;
        void connectionDidFinishLoading(URLConnection& c, long status) override {
            Events::connectionDidFinishLoading(c, status);
            foundation::NotificationQueue::defaultQueue().enqueueNotification_postingStyle(
                {"Done", sender}, foundation::PostingStyle::PostWhenIdle);
        }
    } e;
    e.sender = &sender;
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver_selector_name_object(
        &delivered, [&](const foundation::Notification&) { ++delivered; }, "Done", &sender);
    URLConnection connection(post(server.url(), "driven"), e);
    // A bound on the turns instead of a clock: 2000 turns of up to 10ms waiting make about 20
    // seconds at the most.
    for (int turns = 0; turns < 2000 && delivered == 0; ++turns) driver.turn();
    // The run loop keeps a pointer to the driver, a local here, so it is detached before the
    // function returns. Later tests also need the headless loop back.
    RunLoop::main().setDriver(nullptr);
    center.removeObserver(&delivered);
    EXPECT_EQ(e.finished, 1);
    EXPECT_EQ(e.status, 201);
    EXPECT_EQ(e.body, "through the driver");
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(server.bodies(), std::vector<std::string>{"driven"});
}

}  // namespace
