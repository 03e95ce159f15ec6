// Live updates as a watching painter meets them: a scripted run of the real app that paints
// nothing, following another painter's strokes and undos through the real kelvaro-server's
// change stream, across a restart of the server and across a restart of the app itself. Each
// ends with the watcher's picture against the server's picture of the canvas.
#include <string>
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

    const std::string log = slurp(path("server.log"));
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

}  // namespace
