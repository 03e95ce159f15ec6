// Live updates as a watching painter meets them: a scripted run of the real app that paints
// nothing, following another painter's strokes and undos through the real kelvaro-server's
// change stream, across a restart of the server and across a restart of the app itself. Each
// ends with the watcher's picture against the server's picture of the canvas.
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/app_harness.h"

namespace {

using namespace std::chrono_literals;
using namespace kvtest;

std::string stroke(int y) {
    return "press 40 " + std::to_string(y) + "\ndrag 150 " + std::to_string(y + 15) +
           "\ndrag 260 " + std::to_string(y) + "\nrelease 0 0\n";
}

// How many get_strokes the server's log names: each one is a whole fetch of a canvas.
int fetches(const std::string& log) {
    int n = 0;
    for (std::size_t at = log.find("get_strokes"); at != std::string::npos;
         at = log.find("get_strokes", at + 1))
        ++n;
    return n;
}

class LiveTest : public AppTest {
  protected:
    std::unique_ptr<Process> start(const std::string& profile, const std::string& script,
                                   std::vector<std::string> extra = {}) {
        return std::make_unique<Process>(appArgs(profile, script, std::move(extra)), std::string(),
                                         path(profile + ".err"));
    }
    // ann paints the canvas's first stroke; its id.
    std::string annStarts() {
        const AppRun ann = app("ann", "nickname ann\nnew-canvas\nwait-load\n" + stroke(60) +
                                          "wait-sync\nprint canvas_id\n");
        EXPECT_EQ(ann.status, 0) << ann.err;
        return valueOf(ann, "canvas_id");
    }
    void annPaints(const std::string& script) {
        const AppRun run = app("ann", script + "wait-sync\nprint queue\n");
        EXPECT_EQ(run.out, (std::vector<std::string>{"sync: done", "queue: 0"})) << run.err;
    }
};

const char* const kOpenAnns =
    "nickname bob\nsearch ann\nwait-load\nopen 0\nwait-load\nprint strokes\n";

TEST_F(LiveTest, AWatcherSeesAnotherPaintersStrokesAndUndosWithoutPaintingOrReloading) {
    startServer();
    const std::string canvas = annStarts();
    // The count reaches 3 only with the undone stroke gone: without the delete it would pass 3
    // on the way to 4, which the pause before the last print would show.
    const auto bob = start("bob",
                           std::string(kOpenAnns) +
                               "wait-strokes 2 30\nprint live\nwait-strokes 3 30\nsleep 500\n"
                               "print strokes\nprint watchers\n",
                           {"--screenshot", path("bob.png")});
    ASSERT_EQ(bob->readLine(60s), "strokes: 1");
    annPaints(stroke(140));
    ASSERT_EQ(bob->readLine(60s), "strokes: 2");
    EXPECT_EQ(bob->readLine(60s), "live: yes");
    annPaints("undo\n" + stroke(220) + stroke(300));
    EXPECT_EQ(bob->readLine(60s), "strokes: 3");
    EXPECT_EQ(bob->readLine(60s), "strokes: 3");
    const auto watchers = bob->readLine(60s);
    ASSERT_TRUE(watchers && watchers->rfind("watchers: ", 0) == 0) << watchers.value_or("");
    EXPECT_GE(std::atoi(watchers->c_str() + 10), 1) << *watchers;
    ASSERT_EQ(bob->wait(60s), 0);

    const std::string log = readFile(path("server.log"));
    EXPECT_EQ(fetches(log), 2) << "ann's new canvas and bob's open, no reload\n" << log;
    EXPECT_EQ(serverStrokes(canvas).size(), 3u);
    EXPECT_EQ(differingPixels(canvasOf(path("bob.png")), servedPicture(port, canvas)), 0);
}

// A stroke line's client time and its points, as the server keeps them.
std::pair<std::string, std::string> timeAndPoints(const std::string& line) {
    const std::size_t t = line.find("client_time:") + 12;
    return {line.substr(t, line.find(' ', t) - t), line.substr(line.find("points:"))};
}

// The painter undoes a stroke and redoes it: the server holds it again under a new time (the
// old one stays deleted), and a watcher follows both to the same picture.
TEST_F(LiveTest, ARedoneStrokeGoesThroughTheServerToAWatcherUnderANewKey) {
    startServer();
    const std::string canvas = annStarts();
    annPaints(stroke(140));
    const std::vector<std::string> before = serverStrokes(canvas);
    ASSERT_EQ(before.size(), 2u);
    const auto bob =
        start("bob", std::string(kOpenAnns) + "wait-strokes 3 30\nsleep 500\nprint strokes\n",
              {"--screenshot", path("bob.png")});
    ASSERT_EQ(bob->readLine(60s), "strokes: 2");
    // The last stroke comes only after the undo and the redo on the stream: at three strokes
    // the watcher has had them all.
    annPaints("undo\nredo\n" + stroke(300));
    EXPECT_EQ(bob->readLine(60s), "strokes: 3");
    ASSERT_EQ(bob->wait(60s), 0);

    const std::vector<std::string> after = serverStrokes(canvas);
    ASSERT_EQ(after.size(), 3u);
    const auto undone = timeAndPoints(before[1]);
    int redone = 0;
    for (const std::string& line : after) {
        const auto [time, points] = timeAndPoints(line);
        EXPECT_NE(time, undone.first) << "the undone key stays deleted";
        if (points == undone.second) ++redone;
    }
    EXPECT_EQ(redone, 1);
    EXPECT_EQ(differingPixels(canvasOf(path("bob.png")), servedPicture(port, canvas)), 0);
}

TEST_F(LiveTest, AStreamResumedAfterAServerRestartMissesNothing) {
    startServer();
    const std::string canvas = annStarts();
    const auto bob = start(
        "bob",
        std::string(kOpenAnns) + "wait-strokes 2 30\nwait-strokes 4 60\nsleep 500\nprint strokes\n",
        {"--screenshot", path("bob.png")});
    ASSERT_EQ(bob->readLine(60s), "strokes: 1");
    annPaints(stroke(140));
    ASSERT_EQ(bob->readLine(60s), "strokes: 2");

    // Changes made at once after the restart, most likely before bob's stream is back: only a
    // stream that resumes after the last event it read brings them.
    stopServer();
    startServer();
    annPaints(stroke(220) + stroke(300) + "undo\n" + stroke(380));
    EXPECT_EQ(bob->readLine(60s), "strokes: 4");
    EXPECT_EQ(bob->readLine(60s), "strokes: 4");
    ASSERT_EQ(bob->wait(60s), 0);

    EXPECT_EQ(serverStrokes(canvas).size(), 4u);
    EXPECT_EQ(differingPixels(canvasOf(path("bob.png")), servedPicture(port, canvas)), 0);
}

TEST_F(LiveTest, AWatcherThatWasClosedCatchesUpAtLaunch) {
    startServer();
    const std::string canvas = annStarts();
    const AppRun first = app("bob", kOpenAnns);
    ASSERT_EQ(first.out, std::vector<std::string>{"strokes: 1"}) << first.err;

    // While bob's app is closed, ann takes her stroke back and paints two others.
    annPaints("undo\n" + stroke(200) + stroke(300));
    const AppRun next = app("bob", "wait-strokes 2 30\nsleep 500\nprint strokes\n",
                            {"--screenshot", path("bob.png")});
    EXPECT_EQ(next.out, (std::vector<std::string>{"strokes: 2", "strokes: 2"})) << next.err;
    EXPECT_EQ(differingPixels(canvasOf(path("bob.png")), servedPicture(port, canvas)), 0);
}

// The link state as a watcher reads it: "reconnecting…" as soon as the server goes, and "live"
// again soon after it returns however long it was away (longer than the stream's longest
// back-off here), with what was painted meanwhile caught up at once.
TEST_F(LiveTest, TheIndicatorSaysReconnectingWhileTheServerIsAwayAndLiveSoonAfterItReturns) {
    startServer();
    annStarts();
    const auto bob = start("bob", std::string(kOpenAnns) +
                                      "wait-link 30 live\nwait-link 60 reconnecting…\n"
                                      "wait-link 120 live\nwait-strokes 2 30\n");
    ASSERT_EQ(bob->readLine(60s), "strokes: 1");
    const auto live = bob->readLine(60s);
    ASSERT_TRUE(live && live->rfind("link: live", 0) == 0) << live.value_or("");
    stopServer();
    EXPECT_EQ(bob->readLine(1s), "link: reconnecting…");
    std::this_thread::sleep_for(6s);
    startServer();
    const auto back = bob->readLine(3s);
    EXPECT_TRUE(back && back->rfind("link: live", 0) == 0) << back.value_or("no line");
    annPaints(stroke(140));
    EXPECT_EQ(bob->readLine(30s), "strokes: 2");
    EXPECT_EQ(bob->wait(60s), 0);
}

// Needs the server's preview route. A watcher sees another painter's stroke while it is being
// drawn, drawn as its finished stroke then is, pixel for pixel, and the finished stroke takes
// its place; the painter is named on the watcher's status line.
TEST_F(LiveTest, AWatcherSeesAStrokeInProgressAsItsFinishedStrokeWillBe) {
    startServer();
    annStarts();
    const std::string points[] = {"100 320", "160 300", "220 340", "130 310", "250 325"};
    std::string look;
    for (const std::string& p : points) look += "pixel " + p + "\n";
    const auto bob =
        start("bob", std::string(kOpenAnns) + "wait-link 30 live · ann\n" + "wait-preview 5 30\n" +
                         look + "wait-strokes 2 30\n" + "print previews\n" + look);
    ASSERT_EQ(bob->readLine(60s), "strokes: 1");
    // ann holds the finger still before lifting it: the stroke stays in progress meanwhile.
    const auto ann = start("ann",
                           "pen width=9 density=160\npress 40 300\ndrag 100 320\ndrag 160 300\n"
                           "drag 220 340\ndrag 280 310\nsleep 2000\nrelease 0 0\nwait-sync\n");
    EXPECT_EQ(bob->readLine(60s), "link: live · ann");
    EXPECT_EQ(bob->readLine(60s), "preview: ann/5");
    std::vector<std::string> during;
    for (std::size_t i = 0; i < std::size(points); ++i) {
        during.push_back(bob->readLine(10s).value_or(""));
        EXPECT_NE(during.back(), "pixel " + points[i] + ": ffffff") << "the stroke shows";
    }
    EXPECT_EQ(bob->readLine(60s), "strokes: 2");
    EXPECT_EQ(bob->readLine(10s), "previews: none");
    for (const std::string& seen : during) EXPECT_EQ(bob->readLine(10s), seen);
    EXPECT_EQ(ann->wait(60s), 0);
    EXPECT_EQ(bob->wait(60s), 0);
}

}  // namespace
