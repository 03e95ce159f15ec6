// Presence and previews across two kelvaro-server processes on one PostgreSQL database: each
// process lists the painters watching through the other beside its own, drops one that leaves
// there, and hands its watchers the previews posted to the other.
#include <gtest/gtest.h>

#include <memory>

#include "Classes/Protocol.h"
#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"
#include "tests/server/PostgresCluster.h"

namespace kvtest {

namespace {

TEST(ServerPostgresE2E, PresenceAndPreviewsReachEveryProcess) {
    TempDir dir("kelvaro-e2e-pg-presence");
    const std::string conninfo = PostgresCluster::shared().createDatabase("presence");
    ServerProcess first({"--postgres", conninfo}, dir.path() + "/first.log");
    ServerProcess second({"--postgres", conninfo}, dir.path() + "/second.log");
    const std::string events = "/canvas/together@1/events";
    const std::string anna = "anna@20261224090000001", bert = "bert@20261224090000002";
    EventStreamClient onFirst(first.port(), events, {}, 0, {}, bert, "bert-secret-0123456789");
    ASSERT_TRUE(presenceComes(onFirst, "1 " + bert));
    auto onSecond = std::make_unique<EventStreamClient>(second.port(), events, "", 0, "", anna,
                                                        "anna-secret-0123456789");
    EXPECT_TRUE(presenceComes(onFirst, "2 " + anna + " " + bert));
    EXPECT_TRUE(presenceComes(*onSecond, "2 " + anna + " " + bert));

    // A preview posted to one process reaches the watchers of the other.
    KVStroke points;
    points.user_name = anna;
    points.client_time = 5;
    points.points_x = {1, 2, 3};
    points.points_y = {4, 5, 6};
    const std::string line = protocol::previewCommand("together@1", points, 0);
    HttpClient painter(second.port());
    painter.identify(anna, "anna-secret-0123456789");
    ASSERT_EQ(painter.postTo(previewTarget("together@1"), line).status, 204);
    const std::optional<StreamEvent> seen =
        onFirst.next(std::string(protocol::kPreviewEvent), std::chrono::seconds(10));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->data, line);
    {
        // The id is bound to anna's secret on the database, whichever process is asked.
        EventStreamClient impostor(first.port(), events, {}, 0, {}, anna,
                                   "not-annas-secret-0123456789");
        EXPECT_TRUE(presenceComes(*onSecond, "3 " + anna + " " + bert));
    }
    onSecond.reset();
    EXPECT_TRUE(presenceComes(onFirst, "1 " + bert));
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

}  // namespace

}  // namespace kvtest
