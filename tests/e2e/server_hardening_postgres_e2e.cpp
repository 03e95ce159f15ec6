// kelvaro-server on a PostgreSQL server that goes away and comes back: liveness stays, readiness
// and writes say 503 while it is away, and every connection, readers included, mends by itself.
#include <gtest/gtest.h>

#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"
#include "tests/server/PostgresCluster.h"

namespace kvtest {

namespace {

TEST(ServerPostgresE2E, ReadinessFollowsTheDatabaseAndConnectionsMend) {
    TempDir dir("kelvaro-e2e-pg-ready");
    // A cluster of this test's own, since it is stopped in the middle.
    PostgresCluster cluster;
    const std::string conninfo = cluster.createDatabase("comesback");
    ServerProcess server({"--postgres", conninfo, "--storage-timeout", "3000"},
                         dir.path() + "/server.log");
    HttpClient client(server.port());
    const std::string canvas = "back@1";
    ASSERT_EQ(client.post(appendCommand(canvas, makeStroke("a@1", 1))).status, 200);
    EXPECT_EQ(client.get("/readyz").status, 200);

    cluster.stop();
    EXPECT_EQ(client.get("/healthz").status, 200);
    const HttpReply notReady = client.get("/readyz");
    EXPECT_EQ(notReady.status, 503);
    EXPECT_FALSE(notReady.retry_after.empty());
    EXPECT_EQ(client.post(appendCommand(canvas, makeStroke("a@1", 2))).status, 503);
    EXPECT_EQ(client.post(getStrokesCommand(canvas)).status, 503);

    cluster.start();
    EXPECT_EQ(client.get("/readyz").status, 200);
    // Every reader and writer had a connection that went stale: none answers 503 for it.
    for (int i = 0; i < 8; ++i) {
        const HttpReply r = client.post(getStrokesCommand(canvas));
        EXPECT_EQ(r.status, 200) << "read " << i << ": " << r.body;
    }
    EXPECT_EQ(client.post(appendCommand(canvas, makeStroke("a@1", 3))).status, 200);
    EXPECT_EQ(replyKeys(client.post(getStrokesCommand(canvas)).body),
              (std::vector<std::string>{"a@1/1", "a@1/3"}));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace

}  // namespace kvtest
