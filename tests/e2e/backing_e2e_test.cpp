// The app at a backing scale, as its users run it: the real kelvaro binary in scripted, headless
// runs at a window scale of s against the real kelvaro-server. What it paints and exports at s
// is the server's picture at s and kelvaro-render's at s; a run at another scale draws the same
// history again at its own; an export at any size is the renderer's picture at that size.
#include <QImage>
#include <cstdlib>
#include <fstream>

#include "tests/e2e/app_harness.h"

namespace {

using namespace kvtest;

QImage exported(const std::string& file) {
    return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
}

class BackingTest : public AppTest {
  protected:
    // The scale of the picture saved with the profile's state.
    std::string savedScale(const std::string& profile) const {
        const foundation::UserDefaults saved(path(profile) + "/defaults.sqlite3");
        return saved.stringForKey("SavedLayersScale").value_or("");
    }

    // kelvaro-render's picture, at scale s, of the strokes the server holds for the canvas.
    QImage rendered(const std::string& canvas, int s) {
        const std::string lines = path("strokes-" + std::to_string(s) + ".txt");
        {
            std::ofstream file(lines);
            for (const std::string& l : serverStrokes(canvas)) file << l << "\n";
        }
        const std::string out = path("render-" + std::to_string(s) + ".png");
        if (runProgram({KELVARO_RENDER_BINARY, lines, "-o", out, "--scale", std::to_string(s)},
                       path("render.log")) != 0)
            return {};
        return exported(out);
    }
};

TEST_F(BackingTest, TheAppsLayersAtEachScaleAreTheServersAndTheToolsPictureAtThatScale) {
    startServer();
    for (const int s : {2, 3, 4}) {
        SCOPED_TRACE(s);
        const std::string own = "painter" + std::to_string(s);
        const std::string shot = path("at" + std::to_string(s) + ".png");
        const AppRun run = app(own,
                               "nickname " + own +
                                   "\nnew-canvas\nwait-load\n"
                                   "pen color=cc3333 width=9 density=255 layer=0\n"
                                   "press 40 60\ndrag 80 90\ndrag 143 101\ndrag 200 160\n"
                                   "release 0 0\n"
                                   "pen color=3366cc width=15 density=160 layer=1\n"
                                   "press 60 300\ndrag 120 260\ndrag 181 322\nrelease 0 0\n"
                                   "pen color=33aa55 width=2 density=90 layer=2\n"
                                   "press 100 400\ndrag 290 20\nrelease 0 0\n"
                                   "export " +
                                   path("painted.png") + " " + std::to_string(s) +
                                   "\nwait-sync\nprint canvas_id\nprint backing\nexport " + shot +
                                   " " + std::to_string(s) + "\n",
                               {"--scale", std::to_string(s)});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string canvas = valueOf(run, "canvas_id");
        EXPECT_EQ(valueOf(run, "backing"), std::to_string(s));
        const QImage served = servedPicture(port, canvas, s);
        ASSERT_EQ(served.size(), QSize(320 * s, 480 * s));
        // As painted, before the server answered, and after its strokes came back.
        EXPECT_EQ(differingPixels(exported(path("painted.png")), served), 0);
        EXPECT_EQ(differingPixels(exported(shot), served), 0);
        EXPECT_EQ(differingPixels(rendered(canvas, s), served), 0);
    }
}

// The same profile on a screen of another pixel ratio (window scale 1 on a screen of 2) draws
// its history again at the new scale (the saved layers are of the old one); the exports at 1,
// 2 and 4 are the server's pictures.
TEST_F(BackingTest, AnotherScaleRedrawsAndExportsComeAtAnySize) {
    startServer();
    const AppRun first =
        app("kiwi",
            "nickname kiwi\nnew-canvas\nwait-load\npen color=204080 width=20 density=200\n"
            "press 50 50\ndrag 270 430\nrelease 0 0\n"
            "pen color=black width=1 density=255 layer=1\n"
            "press 10 470\ndrag 310 10\nrelease 0 0\nwait-sync\nprint canvas_id\n",
            {"--scale", "3"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string canvas = valueOf(first, "canvas_id");
    EXPECT_EQ(savedScale("kiwi"), "3");
    stopServer();
    setenv("QT_SCALE_FACTOR", "2", 1);
    const AppRun second = app("kiwi",
                              "print backing\nexport " + path("at2.png") + " 2\nexport " +
                                  path("at1.png") + "\nexport " + path("at4.png") + " 4\n",
                              {"--scale", "1"});
    unsetenv("QT_SCALE_FACTOR");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(valueOf(second, "backing"), "2");
    EXPECT_EQ(savedScale("kiwi"), "2");
    startServer();
    for (const int s : {1, 2, 4}) {
        SCOPED_TRACE(s);
        const QImage served = servedPicture(port, canvas, s);
        ASSERT_EQ(served.size(), QSize(320 * s, 480 * s));
        EXPECT_EQ(differingPixels(exported(path("at" + std::to_string(s) + ".png")), served), 0);
    }
}

}  // namespace
