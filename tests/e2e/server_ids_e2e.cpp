// kelvaro-server end to end on who may act as a user id: an id is bound at the first request that
// names it with a secret, before it is seen anywhere; an id first written without a secret stays
// its client's, whatever a third party sends; a refused id is told in one line the client reads.
#include <gtest/gtest.h>

#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using Keys = std::vector<std::string>;
const std::string kCanvas = "pear@20100315092805121";
const std::string kTaken = "user id taken\n";

class IdsE2E : public ::testing::Test {
  public:
    std::unique_ptr<ServerProcess> start() {
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"--db", dir.path() + "/kelvaro.sqlite3"},
            dir.path() + "/server.log");
    }

    TempDir dir{"kelvaro-e2e-ids"};
};

TEST_F(IdsE2E, TheFirstGetStrokesWithASecretBindsTheIdForGood) {
    auto server = start();
    const std::string id = "newcomer@83920174650129384";
    HttpClient newcomer(server->port());
    newcomer.identify(id, "newcomer-secret-0123456789");
    // A canvas nobody has seen yet, as at a newcomer's first switch.
    ASSERT_EQ(newcomer.post(getStrokesCommand(kCanvas)).status, 200);

    const struct {
        std::string secret, command;
    } others[] = {
        {"attacker-secret-0123456789", getStrokesCommand(kCanvas)},
        {"attacker-secret-0123456789", getStrokesCommand("elsewhere@1")},
        {"attacker-secret-0123456789", appendCommand(kCanvas, makeStroke(id, 1))},
        {"attacker-secret-0123456789", deleteCommand(kCanvas, makeStroke(id, 1))},
        {"", appendCommand(kCanvas, makeStroke(id, 2))},
    };
    for (const auto& o : others) {
        const HttpReply r = postAs(server->port(), id, o.secret, o.command);
        EXPECT_EQ(r.status, 403) << o.command;
        EXPECT_EQ(r.body, kTaken) << o.command;
    }
    for (int i = 10; i < 13; ++i)
        EXPECT_EQ(newcomer.post(appendCommand(kCanvas, makeStroke(id, i))).status, 200);
    HttpClient reader(server->port());
    EXPECT_EQ(replyKeys(reader.post(getStrokesCommand(kCanvas)).body),
              (Keys{id + "/10", id + "/11", id + "/12"}));
    EXPECT_EQ(server->stop(), 0);
}

// A client that sends neither the user header nor a secret, as the protocol was first spoken.
TEST_F(IdsE2E, AClientWithoutASecretKeepsItsIdAndWhatItHasNotHadYet) {
    auto server = start();
    const std::string plain = "plain@20100315092805120";
    const std::string other = "other@20100315092805120";
    HttpClient client(server->port());
    ASSERT_EQ(replyKeys(client.post(appendCommand(kCanvas, makeStroke(plain, 1))).body),
              (Keys{plain + "/1"}));
    HttpClient painter(server->port());
    ASSERT_EQ(painter.post(appendCommand(kCanvas, makeStroke(other, 2))).status, 200);

    // A third party names the client's id: with a secret it is refused, without one it is read
    // as nobody; neither moves the client's delivery point.
    HttpClient third(server->port());
    third.identify(plain, "third-secret-0123456789");
    const HttpReply named = third.post(getStrokesCommand(kCanvas));
    EXPECT_EQ(named.status, 403);
    EXPECT_EQ(named.body, kTaken);
    HttpClient unsigned_(server->port());
    unsigned_.identify(plain, "");
    EXPECT_EQ(replyKeys(unsigned_.post(getStrokesCommand(kCanvas)).body),
              (Keys{plain + "/1", other + "/2"}));
    EXPECT_EQ(replyKeys(client.post(appendCommand(kCanvas, makeStroke(plain, 3))).body),
              (Keys{other + "/2", plain + "/3"}))
        << "the client still gets the stroke it never had";

    // A write with any secret cannot bind the id; the client goes on writing and deleting.
    for (const std::string& command : {appendCommand(kCanvas, makeStroke(plain, 4)),
                                       deleteCommand(kCanvas, makeStroke(plain, 1))}) {
        const HttpReply r = third.post(command);
        EXPECT_EQ(r.status, 403) << command;
        EXPECT_EQ(r.body, kTaken) << command;
    }
    EXPECT_EQ(client.post(appendCommand(kCanvas, makeStroke(plain, 5))).status, 200);
    EXPECT_EQ(client.post(deleteCommand(kCanvas, makeStroke(plain, 1))).status, 200);
    HttpClient reader(server->port());
    EXPECT_EQ(replyKeys(reader.post(getStrokesCommand(kCanvas)).body),
              (Keys{other + "/2", plain + "/3", plain + "/5"}));
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace

}  // namespace kvtest
