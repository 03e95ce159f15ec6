// Two kelvaro-server processes on one PostgreSQL database, several clients whose requests
// alternate between them: they behave as one server.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"
#include "tests/server/PostgresCluster.h"

namespace kvtest {

namespace {

// Starts pairs of server processes, each pair on a PostgreSQL database of its own, and checks that
// clients cannot tell which process they talk to. The first test spreads concurrent appends over
// both processes and compares the stored strokes with the replies each client got. The second
// opens a stream on each process before writing, so that changes and watcher counts have to cross
// from one to the other. Both rely on the order the server gives to changes: by server time in the
// replies, by event id in the streams.
TEST(ServerPostgresE2E, TwoProcessesOnOneDatabaseBehaveAsOne) {
    TempDir dir("kelvaro-e2e-pg");
    const std::string conninfo = PostgresCluster::shared().createDatabase("twoprocesses");
    ServerProcess first({"--postgres", conninfo}, dir.path() + "/first.log");
    ServerProcess second({"--postgres", conninfo}, dir.path() + "/second.log");
    const unsigned short ports[2] = {first.port(), second.port()};

    constexpr int kClients = 4, kAppends = 60;
    const std::string canvas = "shared@1";
    // Sized before the threads start, and each thread appends to its own element, so no lock is
    // needed.
    std::vector<std::vector<std::string>> replies(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            HttpClient servers[2] = {HttpClient(ports[0]), HttpClient(ports[1])};
            const std::string user = "painter" + std::to_string(c) + "@1";
            for (int i = 0; i < kAppends; ++i) {
                const HttpReply r =
                    servers[(i + c) % 2].post(appendCommand(canvas, makeStroke(user, i + 1)));
                // Inside a thread's lambda this ends that client only; the count of strokes below
                // then falls short and fails the test.
                ASSERT_EQ(r.status, 200) << r.body;
                replies[std::size_t(c)].push_back(r.body);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    HttpClient a(ports[0]), b(ports[1]);
    const std::string all = a.post(getStrokesCommand(canvas)).body;
    EXPECT_EQ(b.post(getStrokesCommand(canvas)).body, all);
    const std::vector<std::string> strokes = lines(all);
    // Four clients with 60 appends each make 240 strokes, none lost and none stored twice.
    ASSERT_EQ(strokes.size(), std::size_t(kClients * kAppends));
    std::set<std::int64_t> times;
    for (const std::string& s : strokes) times.insert(KVStroke(s).server_time);
    EXPECT_EQ(times.size(), strokes.size()) << "two strokes share a server time";

    // Every client was sent every stroke up to its own last one, exactly once.
    for (int c = 0; c < kClients; ++c) {
        // A multiset, so that a stroke sent twice to the same client counts as 2 and fails the
        // check.
        std::multiset<std::string> seen;
        std::int64_t lastOwn = 0;
        for (const std::string& body : replies[std::size_t(c)]) {
            const std::vector<std::string> got = lines(body);
            for (const std::string& line : got) seen.insert(line);
            // The last line of a reply is the client's own stroke, so after the loop this is the
            // server time of its 60th append.
            lastOwn = KVStroke(got.back()).server_time;
        }
        for (const std::string& s : strokes) {
            // Strokes with a later time may have come from others after this client's last
            // request, so it need not have seen them.
            if (KVStroke(s).server_time <= lastOwn) {
                EXPECT_EQ(seen.count(s), 1u) << "client " << c << ": " << s;
            }
        }
    }

    // A delete made through one process reaches a painter served by the other.
    const KVStroke gone = makeStroke("painter0@1", 1);
    EXPECT_EQ(a.post(deleteCommand(canvas, gone)).status, 200);
    // Client time 1000 lies outside the 1 to 60 already used, so this is a new stroke, and its
    // reply brings painter1 the changes made since its last request.
    const std::string told = b.post(appendCommand(canvas, makeStroke("painter1@1", 1000))).body;
    EXPECT_NE(told.find(" delete: "), std::string::npos) << told;
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

// A change made through one process reaches the watchers of the other, once each, in order,
// whichever process made it.
TEST(ServerPostgresE2E, EachProcessStreamsTheChangesMadeThroughTheOther) {
    TempDir dir("kelvaro-e2e-pg-live");
    const std::string conninfo = PostgresCluster::shared().createDatabase("livestreams");
    ServerProcess first({"--postgres", conninfo}, dir.path() + "/first.log");
    ServerProcess second({"--postgres", conninfo}, dir.path() + "/second.log");
    const std::string canvas = "shared@2";
    const std::string events = "/canvas/" + canvas + "/events?since=0";
    EventStreamClient onFirst(first.port(), events), onSecond(second.port(), events);
    ASSERT_EQ(onFirst.status(), 200);
    ASSERT_EQ(onSecond.status(), 200);
    // Each counts the other's watcher too, once both have started.
    const auto countReaches = [](EventStreamClient& stream, const std::string& count) {
        for (auto e = stream.next("watchers", std::chrono::seconds(5)); e;
             e = stream.next("watchers", std::chrono::seconds(5))) {
            if (e->data == count) return true;
        }
        return false;
    };
    EXPECT_TRUE(countReaches(onFirst, "2"));
    EXPECT_TRUE(countReaches(onSecond, "2"));

    HttpClient servers[2] = {HttpClient(first.port()), HttpClient(second.port())};
    std::vector<std::string> expected;
    for (int i = 1; i <= 6; ++i) {
        // Odd numbers go to the second process and even ones to the first, so each stream must
        // carry three appends made through the other.
        const HttpReply r = servers[i % 2].post(appendCommand(canvas, makeStroke("pg@1", i)));
        ASSERT_EQ(r.status, 200) << r.body;
        // The reply may begin with changes made through the other process; its last line is the
        // append just made.
        expected.push_back(lines(r.body).back());
    }
    ASSERT_EQ(servers[0].post(deleteCommand(canvas, makeStroke("pg@1", 1))).status, 200);
    for (EventStreamClient* stream : {&onFirst, &onSecond}) {
        std::vector<std::string> ids, data;
        // Six appends and one delete make seven events. Ten seconds without a message end the
        // loop, and the comparison then shows what is missing.
        while (ids.size() < 7) {
            const std::optional<StreamEvent> e = stream->next("message", std::chrono::seconds(10));
            if (!e) break;
            ids.push_back(e->id);
            data.push_back(e->data);
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
        // Fatal, because data[6] is read below.
        ASSERT_EQ(data.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(data.begin(), data.begin() + 6), expected);
        EXPECT_EQ(data[6].rfind(canvas + ": delete: ", 0), 0u) << data[6];
    }
    // A watcher that leaves one process leaves the other's count.
    {
        // Opened on the second process and counted on the first; leaving the block closes it, and
        // the count must fall back to 2.
        EventStreamClient third(second.port(), events);
        EXPECT_TRUE(countReaches(onFirst, "3"));
    }
    EXPECT_TRUE(countReaches(onFirst, "2"));
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

}  // namespace

}  // namespace kvtest
