/*
 * Runs the app and the server as separate processes and reads back what they leave behind. appArgs
 * writes a script and builds the command line; app runs that to its end and collects status,
 * output and errors, which valueOf then searches. Screenshots and served pictures are brought to
 * one pixel format so that differingPixels can compare them. The app can run without a server, but
 * servedPicture and serverStrokes need startServer called first.
 */
#include "tests/e2e/app_harness.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Classes/Protocol.h"

namespace kvtest {

using namespace std::chrono_literals;

// Cuts the 320 by 480 canvas out from under the 24 rows above it. These numbers hold only at scale
// 1, which appArgs passes.
QImage canvasOf(const std::string& png) {
    const QImage shot(QString::fromStdString(png));
    return shot.copy(0, 24, 320, 480).convertToFormat(QImage::Format_RGB32);
}

int differingPixels(const QImage& a, const QImage& b) {
    // No count can be -1, so a check for 0 fails on pictures of different sizes.
    if (a.size() != b.size()) return -1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

// Gives the first matching line only: for strokes, "strokes: 2" yields "2".
std::string valueOf(const AppRun& run, const std::string& name) {
    for (const std::string& line : run.out)
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return "(not printed)";
}

// The id must contain an '@', or replace throws; anna@5 is asked for as /canvas/anna%405.png. A
// refused or undecodable reply gives a null image.
QImage servedPicture(unsigned short port, std::string canvas, int scale) {
    canvas.replace(canvas.find('@'), 1, "%40");
    HttpClient client(port);
    const HttpReply picture = client.get("/canvas/" + canvas + ".png" +
                                         (scale != 1 ? "?scale=" + std::to_string(scale) : ""));
    QImage served;
    if (picture.status != 200 ||
        !served.loadFromData(reinterpret_cast<const uchar*>(picture.body.data()),
                             int(picture.body.size()), "PNG"))
        return {};
    return served.convertToFormat(QImage::Format_RGB32);
}

AppTest::AppTest() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

void AppTest::startServer() {
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--db", dir.path() + "/server.sqlite3"},
        dir.path() + "/server.log", port);
}

void AppTest::stopServer() {
    if (server) server->stop();
    server.reset();
}

std::string AppTest::url() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string AppTest::path(const std::string& name) const {
    return dir.path() + "/" + name;
}

std::vector<std::string> AppTest::appArgs(const std::string& profile, const std::string& script,
                                          std::vector<std::string> extra) {
    const std::string file = path("script" + std::to_string(++runs_));
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before a process reads it.
    std::ofstream(file) << script;
    // The order matters: a test that lets a link name the server erases elements 1 and 2.
    std::vector<std::string> argv = {
        KELVARO_APP_BINARY, "--server", url(),      "--profile", path(profile),
        "--scale",          "1",        "--script", file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

AppRun AppTest::app(const std::string& profile, const std::string& script,
                    std::vector<std::string> extra) {
    const std::vector<std::string> argv = appArgs(profile, script, std::move(extra));
    // Read after appArgs has raised runs_, so script, out and err share one number.
    const std::string n = std::to_string(runs_);
    AppRun run;
    // -1 stands for a run with no exit status within 120 seconds.
    run.status = Process(argv, path("out" + n), path("err" + n)).wait(120s).value_or(-1);
    std::istringstream out(readFile(path("out" + n)));
    for (std::string line; std::getline(out, line);) run.out.push_back(line);
    run.err = readFile(path("err" + n));
    return run;
}

foundation::UserDefaults::Array AppTest::savedStrokes(const std::string& profile) const {
    foundation::UserDefaults saved(path(profile) + "/defaults.sqlite3");
    return saved.arrayForKey("StrokesHistory").value_or(foundation::UserDefaults::Array{});
}

std::vector<std::string> AppTest::serverStrokes(const std::string& canvas) const {
    HttpClient client(port);
    const HttpReply reply = client.post(protocol::getStrokesCommand(canvas));
    std::vector<std::string> strokes;
    // Blank lines are dropped, so the size of the result is the number of strokes.
    for (const std::string& line : lines(reply.body))
        if (!line.empty()) strokes.push_back(line);
    return strokes;
}

}  // namespace kvtest
