// kelvaro-server end to end as an operator runs it: the metrics a scraper reads and who may read
// them, a stop that finishes what it began and sends the streams back, a restart on a socket
// handed over that refuses nobody and loses nothing, a backup taken while the server writes,
// options from the environment and the access log. Every load is bounded and stays on
// 127.0.0.0/8.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "tests/e2e/raw_connection.h"
#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;
// Runs real server processes and checks them from outside: by HTTP replies, event streams, exit
// codes, log files and the SQLite file left on disk. The tests share a fixture whose database path
// stays the same between starts, so a second process shows what the first one stored. An append is
// known by its key "user/client_time", which lets lists of acknowledged, streamed and stored
// changes be compared directly. Where a writer runs on its own thread, its list of acknowledged
// keys is guarded by a mutex and the thread is joined before the results are judged. Waits for
// progress are polls with a fixed number of rounds, so a stalled server fails a test instead of
// hanging it.
const std::string kCanvas = "kiwi@20100315092805121";
const std::string kPainter = "kiwi@20100315092805120";

// A path below the server's root as a request target; appended, not "/" + ...: g++ 12 warns
// falsely of an overlap there.
std::string rooted(const std::string& path) {
    std::string target = "/";
    target += path;
    return target;
}

std::string eventsOf(const std::string& canvas) {
    return rooted(protocol::eventsPath(canvas));
}

// The samples of an exposition by series ("name{labels}" as written), comments left out.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Splits at the last space, since a label value may hold spaces itself:
        // "kelvaro_open_streams 1" gives the series "kelvaro_open_streams" and the value 1. A
        // timestamp after the value would be taken for the value, and a series written twice keeps
        // its last one.
        const std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// A raw request from `from` naming `forwarded` as its client (none when empty); its status.
int statusFrom(unsigned short port, const std::string& from, const std::string& target,
               const std::string& forwarded) {
    RawConnection c(port, from);
    // Asking for the connection to be closed keeps it from lingering as an open one after the
    // reply.
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!forwarded.empty()) head += "X-Forwarded-For: " + forwarded + "\r\n";
    c.send(head + "\r\n");
    return statusOf(c.receive(2s));
}

// Sets environment variables for the processes started while it lives.
class Environment {
  public:
    explicit Environment(std::vector<std::pair<std::string, std::string>> vars)
        : vars_(std::move(vars)) {
        // Changes this process's own environment, which a child inherits when it is started; the
        // object must therefore exist before the server does. An existing value is overwritten.
        for (const auto& [name, value] : vars_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Environment() {
        // Removes the names altogether, so a server started afterwards falls back to its defaults.
        for (const auto& [name, value] : vars_) ::unsetenv(name.c_str());
    }
    // A copy would unset the variables when it died, while the original still counted on them.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

  private:
    std::vector<std::pair<std::string, std::string>> vars_;
};

// An EventSource-like watcher on its own thread: takes changes, and when the stream ends waits
// what its last "retry:" said and comes back from its last id.
class Watcher {
  public:
    Watcher(unsigned short port, const std::string& canvas)
        : thread_([this, port, canvas] { watch(port, canvas); }) {}
    // The thread notices the flag after its current wait, so the join can last as long as a 200 ms
    // read or the pause that the last "retry:" asked for.
    ~Watcher() {
        stop_ = true;
        thread_.join();
    }
    // "user/client_time" of every append seen, with repeats, and the streams opened.
    Keys seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    int streams() const { return streams_; }
    long lastRetry() const { return retry_; }

  private:
    void watch(unsigned short port, const std::string& canvas) {
        std::string last_id;
        while (!stop_) {
            // Optional because the constructor connects and may throw; the object is made inside
            // the try and used after it.
            std::optional<EventStreamClient> stream;
            try {
                // From the first change on, then from the last one seen.
                stream.emplace(port, eventsOf(canvas) + (last_id.empty() ? "?since=0" : ""),
                               last_id);
            } catch (const std::exception&) {
                // A failed connection is tried again shortly and leaves no trace in the counters;
                // it is the writer in the restart test that counts failures.
                std::this_thread::sleep_for(50ms);
                continue;
            }
            if (stream->status() != 200) {
                std::this_thread::sleep_for(200ms);
                continue;
            }
            ++streams_;
            while (!stop_) {
                // An empty result means either 200 ms of silence or the end of the stream, and
                // ended() tells them apart. The short wait also bounds how long a stop goes
                // unnoticed.
                std::optional<StreamEvent> e = stream->next(200ms);
                if (!e) {
                    if (stream->ended()) break;
                    continue;
                }
                // Other event types are passed over before last_id is set, so a reconnect resumes
                // from a change.
                if (e->type != protocol::kChangeEvent) continue;
                last_id = e->id;
                // Guards seen_ against seen() on the test's thread; last_id needs no lock, as it
                // is local to this one.
                std::lock_guard lock(mutex_);
                // The newline turns the event's data into a line of a reply body, the form
                // replyKeys is given elsewhere. Repeats are kept, so a change delivered twice
                // shows up in the comparison.
                for (const std::string& key : replyKeys(e->data + "\n")) seen_.push_back(key);
            }
            if (stream->retry()) {
                // Kept for the test to read, then obeyed: a retry of 1500 means one and a half
                // seconds without a stream. Changes made meanwhile must arrive through last_id.
                retry_ = *stream->retry();
                std::this_thread::sleep_for(std::chrono::milliseconds(*stream->retry()));
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> streams_{0};
    std::atomic<long> retry_{0};
    std::mutex mutex_;
    Keys seen_;
    // Declared last, so the flags, the mutex and the list are constructed before the thread that
    // uses them starts.
    std::thread thread_;
};

// Holds the directory that a test's servers share. The servers are locals of the test body, so
// they are destroyed before the directory is.
class OpsE2E : public ::testing::Test {
  public:
    std::string db() const { return dir.path() + "/kelvaro.sqlite3"; }
    std::string log() const { return dir.path() + "/server.log"; }
    std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {},
                                         const std::vector<std::string>& as = {}) {
        // The database goes in front and the test's own options follow. Successive starts in one
        // test use the same database and the same log path.
        extra.insert(extra.begin(), {"--db", db()});
        return std::make_unique<ServerProcess>(extra, log(), 0, as);
    }
    Keys storedKeys(unsigned short port) {
        // Uses a connection of its own, so what it reads does not depend on a client the test
        // already has.
        HttpClient client(port);
        return replyKeys(client.post(getStrokesCommand(kCanvas)).body);
    }

    TempDir dir{"kelvaro-e2e-ops"};
};

TEST_F(OpsE2E, TheMetricsAfterSomeTrafficPassPromtoolAndCountWhatHappened) {
    if (!std::filesystem::exists("/usr/bin/promtool"))
        GTEST_SKIP() << "no /usr/bin/promtool (the prometheus package)";
    // A burst of 3 lets the first three appends through, and the fourth, sent right after them, is
    // refused with 429. The expected counts below rest on this.
    auto server = start({"--write-rate", "1", "--write-burst", "3"});
    HttpClient client(server->port());
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(client.post(appendCommand(kCanvas, makeStroke(kPainter, i))).status, 200);
    EXPECT_EQ(client.post(appendCommand(kCanvas, makeStroke(kPainter, 4))).status, 429);
    EXPECT_EQ(client.post("not a command").status, 400);
    EXPECT_EQ(client.get("/nothing-here").status, 404);
    const std::string picture = rooted(protocol::picturePath(kCanvas));
    ASSERT_EQ(client.get(picture).status, 200);
    // The same picture again with no change in between: the first request draws it, this one is
    // answered from the cache, and the metrics must show one of each.
    ASSERT_EQ(client.get(picture).status, 200);
    EventStreamClient stream(server->port(), eventsOf(kCanvas));
    ASSERT_EQ(stream.status(), 200);
    // Waits for an event before scraping, so the stream is known to be served when the open
    // streams are counted.
    ASSERT_TRUE(stream.next(5s));

    const HttpReply scrape = client.get("/metrics");
    ASSERT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.header("Content-Type").find("version=0.0.4"), std::string::npos);
    const std::string file = dir.path() + "/scrape.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(file) << scrape.body;
    const std::string checked = dir.path() + "/promtool.txt";
    // The shell is there for the redirection: promtool takes the metrics from its standard input.
    EXPECT_EQ(runProgram({"/bin/sh", "-c", "promtool check metrics < " + file}, checked), 0)
        << readFile(checked) << scrape.body;

    const auto m = samples(scrape.body);
    // Bounds are equal where the traffic fixes the number: the command route has 5 timed requests,
    // being three 200s, one 429 and one 400. Batches, commits and syncs may be 1 to 3, because the
    // three appends can be stored together or apart, while the changes in them must sum to 3. The
    // two open connections are the client and the event stream.
    const struct {
        std::string series;
        double at_least;
        double at_most;
    } expected[] = {
        {R"(kelvaro_http_requests_total{route="command",status="200"})", 3, 3},
        {R"(kelvaro_http_requests_total{route="command",status="429"})", 1, 1},
        {R"(kelvaro_http_requests_total{route="not_found",status="404"})", 1, 1},
        {R"(kelvaro_http_requests_total{route="events",status="200"})", 1, 1},
        {R"(kelvaro_http_request_duration_seconds_count{route="command"})", 5, 5},
        {R"(kelvaro_http_request_duration_seconds_bucket{route="picture",le="+Inf"})", 2, 2},
        {R"(kelvaro_refused_total{reason="rate_limited",status="429"})", 1, 1},
        {R"(kelvaro_refused_total{reason="bad_request",status="400"})", 1, 1},
        {"kelvaro_storage_batch_changes_count", 1, 3},
        {"kelvaro_storage_batch_changes_sum", 3, 3},
        {"kelvaro_storage_commit_seconds_count", 1, 3},
        {"kelvaro_storage_sync_seconds_count", 1, 3},
        {"kelvaro_open_streams", 1, 1},
        {"kelvaro_open_connections", 2, 2},
        {"kelvaro_queued_reply_bytes", 0, 1 << 20},
        {R"(kelvaro_pictures_drawn_total{how="full"})", 1, 1},
        {"kelvaro_pictures_from_cache_total", 1, 1},
    };
    for (const auto& e : expected) {
        const auto found = m.find(e.series);
        // Must be fatal, as the lines below read through the iterator.
        ASSERT_NE(found, m.end()) << e.series << " missing from\n" << scrape.body;
        EXPECT_GE(found->second, e.at_least) << e.series;
        EXPECT_LE(found->second, e.at_most) << e.series;
    }
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(OpsE2E, OnlyLoopbackAndTheOperatorsAddressesReadTheMetrics) {
    auto server = start({"--trusted-proxy", "127.0.0.1", "--metrics-from", "198.51.100.0/24"});
    const struct {
        std::string from, forwarded;
        int status;
    } cases[] = {
        {"127.0.0.1", "", 200},              // the proxy's own request
        {"127.0.0.1", "203.0.113.9", 404},   // a client on the far side of the proxy
        {"127.0.0.1", "198.51.100.7", 200},  // the operator's monitoring, through the proxy
        {"127.0.0.1", "198.51.100.7, 203.0.113.9", 404},  // what the proxy saw decides
        {"127.0.0.2", "203.0.113.9", 200},  // no trusted proxy: its header is not believed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusFrom(server->port(), c.from, "/metrics", c.forwarded), c.status)
            << c.from << " for " << c.forwarded;
    }
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(OpsE2E, AStopFinishesTheCommandBegunAndSendsTheStreamsBack) {
    auto server = start();
    EventStreamClient stream(server->port(), eventsOf(kCanvas));
    ASSERT_EQ(stream.status(), 200);
    const std::string body = appendCommand(kCanvas, makeStroke(kPainter, 1));
    RawConnection begun(server->port());
    // Announces the full length but sends half the body, so the request is still incomplete when
    // the signal arrives.
    begun.send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
    // Gives the server time to accept the connection and read the first half; otherwise the stop
    // could come before the command had begun.
    std::this_thread::sleep_for(100ms);
    server->process().signal(SIGTERM);
    // The stream is told when to come back, then ends: the stop has begun.
    while (stream.next(5s)) {
    }
    // The loop above also ends after 5 s of silence, so the end of the stream is checked
    // separately.
    EXPECT_TRUE(stream.ended());
    ASSERT_TRUE(stream.retry());
    // Any wait from 1000 to 1999 ms is accepted, not one fixed figure.
    EXPECT_GE(*stream.retry(), 1000);
    EXPECT_LT(*stream.retry(), 2000);
    // Sent after the stream has ended, so a 200 proves that a process already stopping still
    // completes a request it had begun to read.
    begun.send(body.substr(body.size() / 2));
    const std::string reply = begun.receiveUntil("\r\n\r\n", 10s);
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    // The old process must be gone before the next start, so the stroke read back below can only
    // come from the database.
    ASSERT_EQ(server->process().wait(30s), std::optional<int>(0));
    server = start();
    EXPECT_EQ(storedKeys(server->port()), Keys{kPainter + "/1"});
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(OpsE2E, ARestartOnAHandedOverSocketRefusesNobodyAndAWatcherGetsEveryChangeOnce) {
    // Belongs to the test and outlives both servers. While neither of them accepts, new
    // connections wait in its backlog instead of being refused.
    ListeningSocket socket;
    auto server = start({}, socket.handOver());
    ASSERT_EQ(server->port(), socket.port());
    Watcher watcher(socket.port(), kCanvas);
    // Appends, each on a connection of its own, until told to stop; an append that is not
    // answered 200 is sent again, as the app does.
    std::atomic<bool> writing{true};
    // Counts connections that failed, not replies with another status; those are retried without
    // being counted.
    std::atomic<int> failures{0};
    std::mutex acked_mutex;
    Keys acked;
    std::thread writer([&] {
        for (int i = 1; writing && i <= 100000; ++i) {
            // Sends the same stroke, with the same client time, up to 50 times. Should one be
            // stored and its answer lost, the later comparison still demands that it appears once.
            for (int attempt = 0; attempt < 50; ++attempt) {
                try {
                    const HttpReply r = postAs(socket.port(), kPainter, "",
                                               appendCommand(kCanvas, makeStroke(kPainter, i)));
                    if (r.status == 200) {
                        std::lock_guard lock(acked_mutex);
                        // Recorded only after a 200, so the list holds what the server has
                        // promised to keep, in the order it was acknowledged.
                        acked.push_back(kPainter + "/" + std::to_string(i));
                        break;
                    }
                } catch (const HttpFailure&) {
                    ++failures;
                }
                std::this_thread::sleep_for(20ms);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto ackedSoFar = [&] {
        std::lock_guard lock(acked_mutex);
        return acked.size();
    };
    // Waits up to 10 s (400 times 25 ms) for 30 appends, so the restart falls into running
    // traffic.
    for (int i = 0; i < 400 && ackedSoFar() < 30; ++i) std::this_thread::sleep_for(25ms);
    // The next process is started while the last one drains, as a service manager does.
    server->process().signal(SIGTERM);
    // Held in a second variable, because assigning to server would destroy the process that is
    // still draining.
    auto next = start({}, socket.handOver());
    EXPECT_EQ(server->process().wait(30s), std::optional<int>(0));
    // Taken once the old process has exited, so the 30 further appends awaited next must have been
    // answered by the new one.
    const std::size_t before = ackedSoFar();
    for (int i = 0; i < 400 && ackedSoFar() < before + 30; ++i) std::this_thread::sleep_for(25ms);
    writing = false;
    // Joined ahead of the first fatal check: a test that returned with the thread still joinable
    // would end the whole program.
    writer.join();
    Keys sent;
    {
        std::lock_guard lock(acked_mutex);
        sent = acked;
    }
    ASSERT_GE(sent.size(), before + 30);
    EXPECT_EQ(failures, 0) << "connections refused or cut across the restart";
    // The watcher may still be waiting out its retry or reading the backlog, so it gets up to 10 s
    // to catch up.
    for (int i = 0; i < 400 && watcher.seen().size() < sent.size(); ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(watcher.seen(), sent) << "every change once, in order";
    // At least one stream from each process, which shows that the watcher did cross the restart.
    EXPECT_GE(watcher.streams(), 2);
    EXPECT_GE(watcher.lastRetry(), 1000);
    EXPECT_EQ(storedKeys(socket.port()), sent);
    EXPECT_EQ(next->stop(), 0);
}

TEST_F(OpsE2E, ABackupTakenWhileWritingHoldsEveryAppendAckedBeforeItAndServes) {
    auto server = start();
    std::atomic<bool> writing{true};
    std::mutex acked_mutex;
    Keys acked;
    std::thread writer([&] {
        HttpClient client(server->port());
        for (int i = 1; writing && i <= 100000; ++i) {
            // A refused append is left out of the list and the loop goes on with the next number,
            // so the keys need not be consecutive.
            if (client.post(appendCommand(kCanvas, makeStroke(kPainter, i))).status != 200)
                continue;
            std::lock_guard lock(acked_mutex);
            acked.push_back(kPainter + "/" + std::to_string(i));
        }
    });
    const auto ackedNow = [&] {
        std::lock_guard lock(acked_mutex);
        return acked;
    };
    for (int i = 0; i < 400 && ackedNow().size() < 200; ++i) std::this_thread::sleep_for(10ms);
    // The least the copy must hold: these appends were acknowledged before the backup was started.
    const Keys before = ackedNow();
    const std::string copy = dir.path() + "/copy.sqlite3";
    const std::string said = dir.path() + "/backup.log";
    // A non-fatal check, since the writer is still running and has to be joined before the test
    // may return.
    EXPECT_EQ(runProgram({KELVARO_SERVER_BINARY, "backup", "--db", db(), copy}, said), 0)
        << readFile(said);
    // The count when the backup has returned; the loop then waits for 50 more, and the check after
    // the join asks for at least one.
    const std::size_t during = ackedNow().size();
    for (int i = 0; i < 400 && ackedNow().size() < during + 50; ++i)
        std::this_thread::sleep_for(10ms);
    writing = false;
    writer.join();
    EXPECT_GT(ackedNow().size(), during) << "the writes went on during the backup";
    // The copy must be one complete file, with neither a partial file nor a write-ahead log beside
    // it.
    EXPECT_FALSE(std::filesystem::exists(copy + ".partial"));
    EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));

    sqlite3* raw = nullptr;
    // Read-only, so the check can neither create the file nor alter it before a server is started
    // on it.
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string integrity;
    // The callback runs once per row and joins the rows. A sound database yields the single row
    // "ok"; a reported problem, or a query that fails and leaves the string empty, makes the
    // comparison fail.
    sqlite3_exec(
        raw, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "";
            return 0;
        },
        &integrity, nullptr);
    sqlite3_close(raw);
    EXPECT_EQ(integrity, "ok");

    EXPECT_EQ(server->stop(), 0);
    ServerProcess restored({"--db", copy}, dir.path() + "/restored.log");
    const Keys stored = storedKeys(restored.port());
    // Appends stored while the backup ran may be in the copy too, so it may hold more. With 200
    // keys before and 230 stored, the first 200 must match in order; the size check keeps the
    // iterator within the list.
    ASSERT_GE(stored.size(), before.size());
    EXPECT_EQ(Keys(stored.begin(), stored.begin() + std::ptrdiff_t(before.size())), before);
    EXPECT_EQ(restored.stop(), 0);
}

TEST_F(OpsE2E, ABackupRefusesWhatIsNotADatabaseOfTheServer) {
    const std::string said = dir.path() + "/backup.log";
    const std::string copy = dir.path() + "/copy.sqlite3";
    // No server has been started in this test, so the database path does not exist yet.
    EXPECT_EQ(runProgram({KELVARO_SERVER_BINARY, "backup", "--db", db(), copy}, said), 1);
    EXPECT_NE(readFile(said).find("kelvaro.sqlite3"), std::string::npos) << readFile(said);
    EXPECT_FALSE(std::filesystem::exists(db())) << "a mistyped path makes no database";
    EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_F(OpsE2E, EveryOptionComesFromTheEnvironmentAndTheCommandLineWins) {
    const std::string small = appendCommand(kCanvas, makeStroke(kPainter, 1));
    const std::string again = appendCommand(kCanvas, makeStroke(kPainter, 2));
    // The 300-character user name makes this larger than the 200-byte limit used below, while the
    // small command stays under it.
    const std::string large = appendCommand(kCanvas, makeStroke(std::string(300, 'k'), 3));
    ASSERT_LT(small.size(), 200u);
    // The status tells which setting is in force: the large command gets 413 if the limit is 200,
    // but 400 for its user name once the limit lets it through. With a burst of 1 the small
    // command uses up the allowance and the second gets 429; a burst of 5 on the command line
    // admits both.
    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> args;
        std::string second;
        int status;
    } cases[] = {
        {{}, {}, large, 400},  // a user name that long is refused, under the default limit
        {{{"KELVARO_MAX_BODY", "200"}}, {}, large, 413},
        {{{"KELVARO_MAX_BODY", "200"}}, {"--max-body", "100000"}, large, 400},
        {{{"KELVARO_WRITE_BURST", "1"}, {"KELVARO_WRITE_RATE", "1"}}, {}, again, 429},
        {{{"KELVARO_WRITE_BURST", "1"}}, {"--write-burst", "5"}, again, 200},
    };
    for (const auto& c : cases) {
        // Made before the server, which inherits it, and undone at the end of each round.
        const Environment env(c.env);
        auto server = start(c.args);
        HttpClient client(server->port());
        EXPECT_EQ(client.post(small).status, 200);
        EXPECT_EQ(client.post(c.second).status, c.status)
            << (c.env.empty() ? "" : c.env.front().first);
        EXPECT_EQ(server->stop(), 0);
        // The next case sends the same small stroke again and needs an empty database for it.
        std::filesystem::remove(db());
    }
    // The port, the address and the database too, with nothing on the command line.
    const unsigned short port = freePort();
    const Environment env({{"KELVARO_PORT", std::to_string(port)},
                           {"KELVARO_HOST", "127.0.0.1"},
                           {"KELVARO_DB", db()}});
    {
        // Started directly, because start() would put --db on the command line.
        Process bare({KELVARO_SERVER_BINARY}, std::string(), log());
        // Waiting for this line also ensures that the port accepts connections before the request
        // is sent.
        EXPECT_EQ(bare.readLine(30s),
                  "listening on http://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_EQ(HttpClient(port).post(small).status, 200);
        bare.signal(SIGTERM);
        EXPECT_EQ(bare.wait(30s), std::optional<int>(0));
    }
    EXPECT_TRUE(std::filesystem::exists(db()));
    // A bad value is refused with the name it came under.
    const Environment bad({{"KELVARO_MAX_POINTS", "many"}, {"KELVARO_THREADS", "2"}});
    const std::string said = dir.path() + "/refused.log";
    EXPECT_EQ(runProgram({KELVARO_SERVER_BINARY}, said), 2);
    EXPECT_NE(readFile(said).find("KELVARO_MAX_POINTS expects a whole number"), std::string::npos)
        << readFile(said);
}

TEST_F(OpsE2E, TheAccessLogHasALinePerRequestAndNoSecretNorStroke) {
    const std::string access = dir.path() + "/access.log";
    const std::string secret = "s3cr3t-0123456789abcdef-never-logged";
    auto server = start({"--access-log", access});
    HttpClient client(server->port());
    client.identify(kPainter, secret);
    const std::string text = appendCommand(kCanvas, makeStroke(kPainter, 1));
    ASSERT_EQ(client.post(text).status, 200);
    ASSERT_EQ(client.post("not a command").status, 400);
    ASSERT_EQ(client.get("/healthz").status, 200);
    // Puts an encoded newline in the path and the secret in the query. The log must keep %0A as
    // written, so the request stays on one line, and must drop the query.
    ASSERT_EQ(client.get("/canvas/a%0Ab/events?secret=" + secret).status, 404);
    // The log is read after the server has exited, when nothing more can be added to it.
    EXPECT_EQ(server->stop(), 0);

    const std::string logged = readFile(access);
    // Groups 2 and 3 are the target and the status. Each line must match as a whole, so extra text
    // at either end fails too.
    const std::regex line(R"(127\.0\.0\.1 - - \[\d\d/\w\w\w/\d{4}:\d\d:\d\d:\d\d \+0000\] )"
                          R"("(GET|POST) (\S+) HTTP/1\.1" (\d{3}) (\d+) (\d+\.\d{4}))");
    std::vector<std::pair<std::string, std::string>> seen;  // path, status
    std::istringstream in(logged);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        seen.emplace_back(m[2], m[3]);
    }
    // One client sent the requests one after another, so their order in the log is fixed.
    EXPECT_EQ(
        seen,
        (std::vector<std::pair<std::string, std::string>>{
            {"/", "200"}, {"/", "400"}, {"/healthz", "200"}, {"/canvas/a%0Ab/events", "404"}}));
    // The stroke's text, the secret and its header never appear; the user id is not logged either.
    const std::string stroke_text = text.substr(text.find(": append: ") + 10, 24);
    for (const std::string& hidden : {secret, std::string("Bearer"), stroke_text, kPainter})
        EXPECT_EQ(logged.find(hidden), std::string::npos) << hidden << " in\n" << logged;
}

}  // namespace

}  // namespace kvtest
