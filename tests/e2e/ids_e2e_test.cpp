// The app's user ids against someone who takes them: scripted runs of the real app against the
// real kelvaro-server, with an attacker beside it that binds ids to a secret of its own. However
// it guesses, every stroke the app paints is stored, under the app's own id.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "Classes/KVStroke.h"
#include "Classes/Protocol.h"
#include "platform/foundation/Clock.h"
#include "tests/e2e/app_harness.h"

namespace {

using namespace std::chrono_literals;
using namespace kvtest;

const char* const kStroke = "press 40 60\ndrag 120 140\ndrag 200 150\nrelease 0 0\n";
const std::string kAttackerSecret = "attacker-secret-0123456789";

// The user names of the stroke lines a server holds.
std::multiset<std::string> painters(const std::vector<std::string>& strokes) {
    std::multiset<std::string> users;
    for (const std::string& line : strokes) users.insert(KVStroke(line).user_name);
    return users;
}

bool isUserIdOf(const std::string& nickname, const std::string& id) {
    return std::regex_match(id, std::regex(nickname + "@[0-9]{17}"));
}

// The instant of a "yyyyMMddHHmmssSSS" GMT text, in milliseconds since 1970.
std::int64_t instantOf(const std::string& digits) {
    std::tm t{};
    t.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    t.tm_mday = std::stoi(digits.substr(6, 2));
    t.tm_hour = std::stoi(digits.substr(8, 2));
    t.tm_min = std::stoi(digits.substr(10, 2));
    t.tm_sec = std::stoi(digits.substr(12, 2));
    return std::int64_t(timegm(&t)) * 1000 + std::stoi(digits.substr(14, 3));
}

// Binds `user` to the attacker's secret as an attacker would, with a stroke of its own on a
// canvas of its own; the status of the reply.
int bindAsAttacker(HttpClient& attacker, const std::string& user, std::int64_t client_time) {
    KVStroke s;
    s.user_name = user;
    s.client_time = client_time;
    s.points_x = {1, 2};
    s.points_y = {1, 2};
    attacker.identify(user, kAttackerSecret);
    return attacker.post(protocol::appendCommand("mallory@1", s)).status;
}

// The attacker watches the most recently changed canvases; once a canvas of the newcomer's
// nickname shows there, it binds the 41 ids made by the clock within 20 ms of that canvas's id
// (all inside the default burst of one address), as a user id told from the time would be.
TEST_F(AppTest, AnAttackerWhoBindsTheIdsAroundANewcomersStartDropsNoneOfItsStrokes) {
    startServer();
    std::atomic<bool> done{false};
    std::vector<std::string> bound;
    std::vector<int> statuses;
    std::thread attacker([&] {
        HttpClient watcher(port);
        HttpClient binder(port);
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            const HttpReply found =
                watcher.post(protocol::searchCanvasListCommand("mallory@1", ""));
            for (const std::string& canvas : lines(found.body)) {
                if (canvas.rfind("ann@", 0) != 0 || canvas.size() != 21) continue;
                const std::int64_t at = instantOf(canvas.substr(4));
                for (std::int64_t ms = at - 20; ms <= at + 20; ++ms) {
                    bound.push_back("ann@" + foundation::formatGMT((double(ms) + 0.5) / 1000.0,
                                                                   "yyyyMMddHHmmssSSS"));
                    statuses.push_back(bindAsAttacker(binder, bound.back(), ms));
                }
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    // Pauses between the strokes leave the attacker time to act before each.
    const AppRun run =
        app("ann", std::string("nickname ann\nnew-canvas\nwait-load\nsleep 600\n") + kStroke +
                       "sleep 600\n" + kStroke + "sleep 600\n" + kStroke +
                       "wait-sync\nprint user_id\nprint canvas_id\nprint strokes\nprint queue\n");
    done = true;
    attacker.join();
    ASSERT_EQ(run.status, 0) << run.err;

    ASSERT_EQ(bound.size(), 41u) << "the attacker saw the newcomer's canvas";
    EXPECT_EQ(std::set<int>(statuses.begin(), statuses.end()), std::set<int>{200})
        << "every id the attacker guessed was free to bind";
    const std::string user = valueOf(run, "user_id");
    EXPECT_TRUE(isUserIdOf("ann", user)) << user;
    EXPECT_EQ(std::count(bound.begin(), bound.end(), user), 0);
    EXPECT_EQ(valueOf(run, "strokes"), "3");
    EXPECT_EQ(valueOf(run, "queue"), "0");
    EXPECT_EQ(painters(serverStrokes(valueOf(run, "canvas_id"))),
              (std::multiset<std::string>{user, user, user}));
}

TEST_F(AppTest, AnAppWhoseIdIsTakenGoesOnUnderAFreshOneAndLosesNothing) {
    // Painted offline: the strokes wait in the saved queue under the id made for them.
    const AppRun offline = app("kiwi", std::string("nickname kiwi\n") + kStroke + kStroke +
                                           "print user_id\nprint canvas_id\nprint queue\n");
    ASSERT_EQ(offline.status, 0) << offline.err;
    const std::string taken = valueOf(offline, "user_id");
    const std::string canvas = valueOf(offline, "canvas_id");
    ASSERT_EQ(valueOf(offline, "queue"), "2");

    // Someone else has the id before the app is back.
    startServer();
    HttpClient attacker(port);
    attacker.identify(taken, kAttackerSecret);
    ASSERT_EQ(attacker.post(protocol::getStrokesCommand(canvas)).status, 200);

    const AppRun back = app("kiwi",
                            "wait-sync\nprint user_id\nprint strokes\nprint queue\n"
                            "undo\nwait-sync\nprint strokes\n",
                            {"--screenshot", path("kiwi.png")});
    ASSERT_EQ(back.status, 0) << back.err;
    const std::string fresh = valueOf(back, "user_id");
    EXPECT_TRUE(isUserIdOf("kiwi", fresh)) << fresh;
    EXPECT_NE(fresh, taken);
    EXPECT_EQ(back.out, (std::vector<std::string>{"sync: done", "user_id: " + fresh, "strokes: 2",
                                                  "queue: 0", "sync: done", "strokes: 1"}));
    // Both strokes were stored under the fresh id, and the undo, which deletes only the user's
    // own strokes, found the last of them.
    EXPECT_EQ(painters(serverStrokes(canvas)), std::multiset<std::string>{fresh});
    EXPECT_EQ(differingPixels(canvasOf(path("kiwi.png")), servedPicture(port, canvas)), 0);
}

}  // namespace
