// Sync as painters meet it, one row per way it used to lose, double or bring back a stroke:
// scripted runs of the real app against the real kelvaro-server, which stops and starts again
// on the same port, and what the app's history, the server's strokes and the pictures show.
#include <csignal>
#include <string>

#include "tests/e2e/app_harness.h"

namespace {

using namespace std::chrono_literals;
using namespace kvtest;

// An app() call hands back the status and output of a finished run, so nothing can happen to the
// server during it. start() adds a run that the test overlaps: it reads one printed line, acts,
// then reads the next. Either way the profile name carries the state, so a later run under the
// same name takes up the earlier one's canvas, queue and strokes.
class SyncTest : public AppTest {
  protected:
    // A run that goes on while the test acts: its output read line by line.
    std::unique_ptr<Process> start(const std::string& profile, const std::string& script) {
        return std::make_unique<Process>(appArgs(profile, script), std::string(),
                                         path(profile + ".err"));
    }
};

// One stroke, adding one to both the strokes and the queue a script prints. The closing newline
// lets further commands be appended directly.
const char* const kStroke = "press 40 60\ndrag 120 140\ndrag 200 150\nrelease 0 0\n";

TEST_F(SyncTest, AnUndoneStrokeStaysGoneWhateverRepliesAreStillOnTheWay) {
    startServer();
    // Undone before the append was answered: the append's reply must not bring it back.
    const AppRun first = app("ann", std::string("nickname ann\nnew-canvas\nwait-load\n") + kStroke +
                                        "undo\nwait-sync\nsleep 200\nprint canvas_id\n"
                                        "print strokes\n");
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string canvas = valueOf(first, "canvas_id");
    // The script slept 200 ms after its sync, so a stroke put back by a late reply would be
    // counted here.
    EXPECT_EQ(valueOf(first, "strokes"), "0");
    EXPECT_TRUE(serverStrokes(canvas).empty());

    // Painted and undone offline, the two commands still queued across a restart.
    stopServer();
    // No new-canvas here: the profile is still on the first run's canvas, which is why the later
    // checks can use the same id. The undo is queued behind its append instead of cancelling it,
    // hence 2 queued with 0 strokes.
    const AppRun offline = app("ann", std::string(kStroke) + "undo\nprint queue\nprint strokes\n");
    EXPECT_EQ(offline.out, (std::vector<std::string>{"queue: 2", "strokes: 0"}));
    startServer();
    const AppRun back = app("ann", "wait-sync\nsleep 200\nprint strokes\nprint queue\n",
                            {"--screenshot", path("ann.png")});
    EXPECT_EQ(back.out, (std::vector<std::string>{"sync: done", "strokes: 0", "queue: 0"}));
    EXPECT_TRUE(serverStrokes(canvas).empty());
    // Catches a stroke that has left the history but is still drawn on either side.
    EXPECT_EQ(differingPixels(canvasOf(path("ann.png")), servedPicture(port, canvas)), 0);
}

TEST_F(SyncTest, RepliesForAnEarlierCanvasStayOutOfTheCurrentOne) {
    startServer();
    const AppRun zed = app("zed", std::string("nickname zed\nnew-canvas\nwait-load\n") + kStroke +
                                      "wait-sync\nprint canvas_id\n");
    const std::string earlier = valueOf(zed, "canvas_id");
    const AppRun yan =
        app("yan", "nickname yan\nsearch zed\nwait-load\nopen 0\nwait-load\nprint canvas_id\n");
    ASSERT_EQ(valueOf(yan, "canvas_id"), earlier);
    // Leaves the earlier canvas with a stroke that yan's next exchange about it could bring in.
    app("zed", std::string(kStroke) + "wait-sync\n");  // yan has not seen this one yet

    stopServer();
    const auto run =
        start("yan", std::string(kStroke) +
                         "new-canvas\nwait-load\nprint canvas_id\nwait-sync 30\nsleep 300\n"
                         "print strokes\n");
    // Waiting for this line puts the server's return after the change of canvas, so yan's stroke,
    // queued for the earlier canvas, can only be answered once another one is current.
    const auto line = run->readLine(60s);
    ASSERT_TRUE(line && line->rfind("canvas_id: ", 0) == 0) << line.value_or("(nothing)");
    // "canvas_id: " is 11 characters long.
    const std::string current = line->substr(11);
    EXPECT_NE(current, earlier);
    startServer();
    EXPECT_EQ(run->readLine(60s), "sync: done");
    EXPECT_EQ(run->readLine(60s), "strokes: 0") << "nothing of the earlier canvas came in";
    EXPECT_EQ(run->wait(60s), 0);
    // Two strokes by zed and the one yan painted while the server was down.
    EXPECT_EQ(serverStrokes(earlier).size(), 3u) << "the stroke went to its own canvas";
    EXPECT_TRUE(serverStrokes(current).empty());
    EXPECT_TRUE(savedStrokes("yan").empty());
}

TEST_F(SyncTest, AStrokePaintedBeforeARestartIsKeptOnceAndCanBeUndone) {
    const AppRun offline =
        app("kiwi", std::string("nickname kiwi\n") + kStroke + "print queue\nprint canvas_id\n");
    EXPECT_EQ(valueOf(offline, "queue"), "1");
    // The canvas has its id before any server has been reached.
    const std::string canvas = valueOf(offline, "canvas_id");
    startServer();
    // The restored queue goes out at launch, without a new stroke.
    const AppRun back =
        app("kiwi", "wait-sync\nprint strokes\nundo\nwait-sync\nprint strokes\nprint queue\n",
            {"--screenshot", path("kiwi.png")});
    // The first count shows that sending the restored stroke did not double it, the second that
    // undo reaches a stroke painted by an earlier run.
    EXPECT_EQ(back.out, (std::vector<std::string>{"sync: done", "strokes: 1", "sync: done",
                                                  "strokes: 0", "queue: 0"}));
    EXPECT_TRUE(serverStrokes(canvas).empty());
    EXPECT_TRUE(savedStrokes("kiwi").empty());
    EXPECT_EQ(differingPixels(canvasOf(path("kiwi.png")), servedPicture(port, canvas)), 0);
}

TEST_F(SyncTest, UnsentStrokesGoOutAsSoonAsTheServerIsBack) {
    const auto run = start("lime", std::string("nickname lime\n") + kStroke +
                                       "print queue\nwait-sync 30\nprint queue\nprint canvas_id\n");
    // Holds the server back until the stroke is known to be queued. The script paints nothing
    // afterwards, so only the app's own retrying can empty the queue.
    ASSERT_EQ(run->readLine(60s), "queue: 1");
    startServer();
    EXPECT_EQ(run->readLine(60s), "sync: done");
    EXPECT_EQ(run->readLine(60s), "queue: 0");
    const auto canvas = run->readLine(60s);
    ASSERT_TRUE(canvas && canvas->rfind("canvas_id: ", 0) == 0);
    EXPECT_EQ(run->wait(60s), 0);
    EXPECT_EQ(serverStrokes(canvas->substr(11)).size(), 1u);
}

TEST_F(SyncTest, ACrashLosesNothingThatWasNotSent) {
    // The long sleep keeps the app alive until it is killed.
    const auto run = start("plum", std::string("nickname plum\n") + kStroke +
                                       "pen color=3366cc width=15\npress 60 300\ndrag 250 330\n"
                                       "release 0 0\nprint queue\nsleep 60000\n");
    ASSERT_EQ(run->readLine(60s), "queue: 2");
    // SIGKILL cannot be caught, so the app gets no chance to save on its way out: what the next
    // run finds was already stored.
    run->signal(SIGKILL);
    run->wait(30s);

    const AppRun after = app("plum", "print queue\nprint strokes\nprint nickname\n",
                             {"--screenshot", path("plum.png")});
    EXPECT_EQ(after.out, (std::vector<std::string>{"queue: 2", "strokes: 2", "nickname: plum"}));
    // The second stroke runs from (60, 300) to (250, 330) and passes x = 150 at about y = 314, so
    // this pixel lies well inside its width of 15.
    EXPECT_NE(canvasOf(path("plum.png")).pixel(150, 315), qRgb(255, 255, 255))
        << "the unsent strokes are on the picture";
    startServer();
    const AppRun back = app("plum", "wait-sync\nprint strokes\nprint queue\nprint canvas_id\n");
    EXPECT_EQ(valueOf(back, "strokes"), "2");
    EXPECT_EQ(valueOf(back, "queue"), "0");
    EXPECT_EQ(serverStrokes(valueOf(back, "canvas_id")).size(), 2u);
}

TEST_F(SyncTest, ALongNicknameIsCutSoThatItsStrokesAreTaken) {
    startServer();
    const std::string name(300, 'k');
    const AppRun run = app("long", "nickname " + name + "\nprint nickname\n" + kStroke +
                                       "print info\nwait-sync\nprint canvas_id\nprint queue\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(valueOf(run, "nickname"), std::string(64, 'k'));
    const std::string canvas = valueOf(run, "canvas_id");
    // rfind from position 0 matches only at the start. The space after the 64 letters makes a
    // longer name fail.
    EXPECT_EQ(valueOf(run, "info").rfind("1 Normal \u00b7 " + std::string(64, 'k') + " ", 0), 0u)
        << "the canvas shows from the first stroke";
    EXPECT_EQ(valueOf(run, "queue"), "0");
    // An empty queue alone would also fit a stroke that was refused and dropped; the server's
    // count rules that out.
    EXPECT_EQ(serverStrokes(canvas).size(), 1u);
}

}  // namespace
