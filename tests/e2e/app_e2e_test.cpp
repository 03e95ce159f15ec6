// The app as its users run it: the real kelvaro binary in scripted, headless runs, each painter
// with a profile of its own, against the real kelvaro-server on 127.0.0.1. Two painters on one
// canvas end with the same strokes and the same picture, which is also the server's picture;
// a restart shows the saved picture before the first touch and a stroke begun at once joins the
// history read after it; SIGINT, SIGTERM and SIGHUP end the app in order with the state saved;
// a second window on one profile is refused; a link on the command line opens its canvas; a bad
// command line or script is refused with exit 2.
#include <csignal>
#include <filesystem>
#include <fstream>

#include "Classes/Protocol.h"
#include "tests/e2e/app_harness.h"

namespace {

using namespace std::chrono_literals;
using namespace kvtest;

TEST_F(AppTest, TwoPaintersOnOneCanvasEndWithTheSameStrokesAndPicture) {
    startServer();
    const AppRun anna = app("anna",
                            "nickname anna\nnew-canvas\nwait-load\n"
                            "pen color=cc3333 width=9 density=255 layer=0\n"
                            "press 40 60\ndrag 80 90\ndrag 140 100\ndrag 200 160\nrelease 200 160\n"
                            "pen color=3366cc width=15 density=160 layer=1\n"
                            "press 60 300\ndrag 120 260\ndrag 180 320\ndrag 260 280\nrelease 0 0\n"
                            "wait-sync\nprint canvas_id\nprint strokes\n",
                            {"--screenshot", path("anna1.png")});
    ASSERT_EQ(anna.status, 0) << anna.err;
    const std::string canvas = valueOf(anna, "canvas_id");
    EXPECT_EQ(canvas.rfind("anna@", 0), 0u);
    EXPECT_EQ(anna.out,
              (std::vector<std::string>{"sync: done", "canvas_id: " + canvas, "strokes: 2"}));
    const QImage firstPicture = servedPicture(port, canvas);
    ASSERT_FALSE(firstPicture.isNull());

    const AppRun bert = app("bert",
                            "nickname bert\nsearch anna\nwait-load\nopen 0\nwait-load\n"
                            "pen color=33aa55 width=12 density=200 layer=2\n"
                            "press 100 400\ndrag 160 380\ndrag 220 420\nrelease 0 0\n"
                            "pen color=black width=3 density=128 layer=0\n"
                            "press 30 200\ndrag 290 210\nrelease 0 0\n"
                            "wait-sync\nprint canvas_id\nprint strokes\n");
    ASSERT_EQ(bert.status, 0) << bert.err;
    EXPECT_EQ(valueOf(bert, "canvas_id"), canvas);
    EXPECT_EQ(valueOf(bert, "strokes"), "4");

    // Anna comes back: her picture is there before she touches it; her next stroke's reply
    // brings Bert's.
    const AppRun again =
        app("anna",
            "screenshot " + path("anna-restart.png") +
                "\nprint strokes\nmode pen\n"
                "press 250 60\ndrag 280 120\nrelease 0 0\nwait-sync\nprint strokes\n",
            {"--screenshot", path("anna2.png")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, (std::vector<std::string>{"strokes: 2", "sync: done", "strokes: 5"}));
    // Drawn from the saved history, as the server draws it from its own.
    EXPECT_EQ(differingPixels(canvasOf(path("anna-restart.png")), firstPicture), 0);

    const AppRun last =
        app("bert", "search anna\nwait-load\nopen 0\nwait-load\nwait-sync\nprint strokes\n",
            {"--screenshot", path("bert2.png")});
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(valueOf(last, "strokes"), "5");

    EXPECT_EQ(savedStrokes("anna"), savedStrokes("bert"));
    EXPECT_EQ(savedStrokes("anna").size(), 5u);
    const QImage annas = canvasOf(path("anna2.png")), berts = canvasOf(path("bert2.png"));
    EXPECT_EQ(differingPixels(annas, berts), 0);
    EXPECT_NE(differingPixels(annas, canvasOf(path("anna1.png"))), 0);

    EXPECT_EQ(differingPixels(servedPicture(port, canvas), annas), 0);
}

// A launch shows the saved layers at once and reads the history after its first frame: a
// stroke begun at once, before that read, ends in the history with the rest, and the picture
// is the server's picture of the whole canvas, as a painter who began later would see it.
TEST_F(AppTest, AStrokeBegunAtLaunchJoinsTheHistoryReadAfterTheFirstFrame) {
    startServer();
    const AppRun first = app("lime",
                             "nickname lime\nnew-canvas\n"
                             "pen color=aa2244 width=14 density=200 layer=1\n"
                             "press 30 40\ndrag 120 200\ndrag 290 260\nrelease 0 0\n"
                             "press 40 400\ndrag 200 300\nrelease 0 0\n"
                             "wait-sync\nprint canvas_id\n");
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string canvas = valueOf(first, "canvas_id");
    const AppRun again = app("lime",
                             "press 60 120\ndrag 160 180\ndrag 250 100\nrelease 0 0\n"
                             "wait-sync\nprint strokes\n",
                             {"--screenshot", path("lime.png")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, (std::vector<std::string>{"sync: done", "strokes: 3"}));
    EXPECT_EQ(savedStrokes("lime").size(), 3u);
    EXPECT_EQ(serverStrokes(canvas).size(), 3u);
    EXPECT_EQ(differingPixels(canvasOf(path("lime.png")), servedPicture(port, canvas)), 0);
}

TEST_F(AppTest, ARestartWithoutTheServerShowsTheSavedPictureFirst) {
    const AppRun first = app("kiwi",
                             "pen color=204080 width=20 density=255\n"
                             "press 50 50\ndrag 270 430\nrelease 0 0\nprint queue\n"
                             "export " +
                                 path("exported.png") + "\n",
                             {"--screenshot", path("before.png")});
    ASSERT_EQ(first.status, 0) << first.err;
    // The exported picture is the canvas as the window shows it.
    const QImage exported(QString::fromStdString(path("exported.png")));
    ASSERT_EQ(exported.size(), QSize(320, 480));
    EXPECT_EQ(differingPixels(exported.convertToFormat(QImage::Format_RGB32),
                              canvasOf(path("before.png"))),
              0);
    EXPECT_EQ(first.out, std::vector<std::string>{"queue: 1"});  // no server: the command waits
    const AppRun second =
        app("kiwi", "screenshot " + path("after.png") + "\nprint strokes\nprint queue\n");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, (std::vector<std::string>{"strokes: 1", "queue: 1"}));
    EXPECT_EQ(differingPixels(canvasOf(path("after.png")), canvasOf(path("before.png"))), 0);
    EXPECT_NE(canvasOf(path("after.png")).pixel(160, 240), qRgb(255, 255, 255));
}

// The indicator as the user reads it: offline with the stroke waiting while the server is down,
// and live with nothing waiting once it has started and the retry went through, in one run.
TEST_F(AppTest, TheIndicatorShowsOfflineAndWaitingUntilTheServerIsBack) {
    kvtest::Process p(appArgs("pia",
                              "nickname pia\nnew-canvas\nwait-load\n"
                              "press 40 40\ndrag 200 200\nrelease 0 0\n"
                              "sleep 300\nprint sync\nprint queue\n"
                              "wait-sync 60\nprint queue\nprint strokes\n"
                              // The change stream comes back on its own back-off.
                              "sleep 3000\nprint sync\n"),
                      std::string(), path("pia.err"));
    EXPECT_EQ(p.readLine(60s), "sync: offline · 1 waiting");
    EXPECT_EQ(p.readLine(60s), "queue: 1");
    startServer();
    EXPECT_EQ(p.readLine(90s), "sync: done");
    EXPECT_EQ(p.readLine(10s), "queue: 0");
    EXPECT_EQ(p.readLine(10s), "strokes: 1");
    // Nothing waiting, the change stream connected, its one watcher this painter.
    EXPECT_EQ(p.readLine(20s), "sync: live · 1 watching");
    EXPECT_EQ(p.wait(60s), 0);
}

TEST_F(AppTest, EveryOrderlyEndSavesTheState) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string profile = "signal" + std::to_string(sig);
        std::ofstream(path(profile + ".script"))
            << "nickname signalled\npress 10 10\ndrag 100 100\nrelease 0 0\nprint strokes\n"
               "sleep 60000\n";
        kvtest::Process p({KELVARO_APP_BINARY, "--server", url(), "--profile", path(profile),
                           "--script", path(profile + ".script")},
                          std::string(), path(profile + ".err"));
        ASSERT_EQ(p.readLine(60s), "strokes: 1");
        p.signal(sig);
        EXPECT_EQ(p.wait(60s), 0);
        foundation::UserDefaults saved(path(profile) + "/defaults.sqlite3");
        EXPECT_EQ(saved.stringForKey("UserNickname"), "signalled");
        EXPECT_EQ(savedStrokes(profile).size(), 1u);
    }
}

// Two windows on one profile would each save their own state over the other's: the second is
// refused before it shows, naming the first; once the first has crashed, the profile opens again.
TEST_F(AppTest, ASecondWindowOnOneProfileIsRefusedUntilTheFirstEnds) {
    kvtest::Process first(appArgs("shared", "welcome ida\nprint nickname\nsleep 60000\n"),
                          std::string(), path("first.err"));
    ASSERT_EQ(first.readLine(60s), "nickname: ida");
    const AppRun second = app("shared", "print nickname\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "kelvaro: the profile " + path("shared") +
                              " is open in another kelvaro window (process " +
                              std::to_string(first.pid()) +
                              "); close that one first, or give this one a profile of its own: "
                              "--profile DIR\n");
    EXPECT_TRUE(second.out.empty());
    first.signal(SIGKILL);
    first.wait(30s);
    const AppRun after = app("shared", "print nickname\n");
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, std::vector<std::string>{"nickname: ida"});
}

// The "Copy link" text on the command line opens that canvas on that server, for a painter who
// has never been there.
TEST_F(AppTest, ALinkOnTheCommandLineOpensItsCanvas) {
    startServer();
    const AppRun anna = app("anna",
                            "nickname anna\nnew-canvas\npress 20 20\ndrag 80 90\n"
                            "release 0 0\nwait-sync\nprint canvas_id\n");
    const std::string canvas = valueOf(anna, "canvas_id");
    ASSERT_EQ(anna.status, 0) << anna.err;
    std::vector<std::string> argv = appArgs("newcomer", "wait-strokes 1 30\nprint canvas_id\n",
                                            {url() + protocol::appLinkFragment(canvas)});
    // The link alone names the server.
    argv.erase(argv.begin() + 1, argv.begin() + 3);
    kvtest::Process run(argv, std::string(), path("link.err"));
    EXPECT_EQ(run.readLine(60s), "strokes: 1");
    EXPECT_EQ(run.readLine(10s), "canvas_id: " + canvas);
    EXPECT_EQ(run.wait(60s), 0) << readFile(path("link.err"));
}

TEST_F(AppTest, BadCommandLinesAndScriptsAreRefusedWithStatus2) {
    std::ofstream(path("bad.script")) << "press 1 2\n# fine so far\nscribble 3 4\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--frobnicate"}, "kelvaro: unknown option '--frobnicate' (see --help)\n"},
        {{"--script", path("missing.script")},
         "kelvaro: cannot read script " + path("missing.script") +
             ": no such file, or not readable\n"},
        {{"--script", path("bad.script")}, "kelvaro: script:3: unknown command 'scribble'\n"},
        {{"--server", "ftp://example"},
         "kelvaro: --server needs an absolute http:// or https:// URL, not \"ftp://example\"\n"},
        {{"--scale", "9"}, "kelvaro: --scale takes a whole number from 1 to 8, not '9'\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> argv = {KELVARO_APP_BINARY, "--profile", path("never")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string err = path("bad.err" + std::to_string(++n));
        EXPECT_EQ(kvtest::Process(argv, path("bad.out"), err).wait(60s), 2);
        EXPECT_EQ(readFile(err), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(path("never")));  // nothing ran, nothing was stored
    EXPECT_EQ(kvtest::Process({KELVARO_APP_BINARY, "--help"}, path("help.out")).wait(60s), 0);
    EXPECT_NE(readFile(path("help.out")).find("--script FILE"), std::string::npos);
}

}  // namespace
