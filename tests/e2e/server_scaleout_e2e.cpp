// More than one kelvaro-server on one PostgreSQL database behind a real nginx, configured by the
// recipe that the README shows: the proxy spreads the change streams over the processes, and a
// change taken by any process reaches every watcher, whichever process serves it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/e2e/nginx_proxy.h"
#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"
#include "tests/server/PostgresCluster.h"

namespace kvtest {

namespace {

using namespace std::chrono_literals;

TEST(ServerScaleOutE2E, BehindNginxEveryWatcherGetsTheChangesOfEveryProcess) {
    if (!NginxProxy::available())
        GTEST_SKIP() << "no /usr/sbin/nginx (Debian's nginx) to put in front of the servers";
    TempDir dir("kelvaro-e2e-scaleout");
    const std::string conninfo = PostgresCluster::shared().createDatabase("scaleout");
    const std::vector<std::string> options = {"--postgres", conninfo, "--trusted-proxy",
                                              "127.0.0.1"};
    ServerProcess first(options, dir.path() + "/first.log");
    ServerProcess second(options, dir.path() + "/second.log");
    NginxProxy nginx(dir.path(), readFile(KELVARO_SOURCE_DIR "/docs/nginx-kelvaro.conf"),
                     {first.port(), second.port()});

    const std::string canvas = "club@20261225180000000";
    std::string events = "/";  // appended, not "/" + ...: g++ 12 warns falsely of an overlap
    events += protocol::eventsPath(canvas);
    events += "?since=0";
    constexpr int kWatchers = 4, kChanges = 6;
    std::vector<std::unique_ptr<EventStreamClient>> watchers;
    for (int i = 0; i < kWatchers; ++i) {
        watchers.push_back(std::make_unique<EventStreamClient>(nginx.port(), events));
        ASSERT_EQ(watchers.back()->status(), 200) << i;
    }

    // Changes taken straight by each process and through the proxy.
    HttpClient takers[3] = {HttpClient(first.port()), HttpClient(second.port()),
                            HttpClient(nginx.port())};
    std::vector<std::string> expected;
    for (int i = 1; i <= kChanges; ++i) {
        const HttpReply r = takers[i % 3].post(appendCommand(canvas, makeStroke("club@1", i)));
        ASSERT_EQ(r.status, 200) << r.body;
        expected.push_back(lines(r.body).back());
    }
    for (int w = 0; w < kWatchers; ++w) {
        std::vector<std::string> got;
        while (got.size() < expected.size()) {
            const std::optional<StreamEvent> e = watchers[std::size_t(w)]->next("message", 10s);
            if (!e) break;
            got.push_back(e->data);
        }
        EXPECT_EQ(got, expected) << "watcher " << w;
    }

    // The streams were spread: once one process stops, a change reaches only the watchers that
    // the other serves.
    EXPECT_EQ(second.stop(), 0);
    ASSERT_EQ(takers[0].post(appendCommand(canvas, makeStroke("club@1", kChanges + 1))).status,
              200);
    int reached = 0;
    for (auto& w : watchers) reached += w->next("message", 3s) ? 1 : 0;
    EXPECT_GT(reached, 0);
    EXPECT_LT(reached, kWatchers);
    EXPECT_EQ(nginx.stop(), 0);
    EXPECT_EQ(first.stop(), 0);
}

}  // namespace

}  // namespace kvtest
