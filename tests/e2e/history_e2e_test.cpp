// Painters in one test process, each a canvas with its own sync agent, against the real
// kelvaro-server on 127.0.0.1 with a fresh SQLite file: convergence, undo seen by another
// painter, a stroke painted while the server is down, and kelvaro-render's picture.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/SearchBar.h"
#include "platform/ui/SegmentedControl.h"
#include "tests/e2e/server_harness.h"
#include "tests/server/Process.h"

namespace {

using namespace std::chrono_literals;
using foundation::RunLoop;

// kelvaro-server on a port of our choosing, so that a restart keeps the clients' URL.
class Server {
  public:
    // Returns only once the process has printed a line beginning "listening on", so a constructed
    // Server can take requests at once. Any other first line, or none within 30 s, throws with
    // what was printed, and a test that cannot have its server stops there.
    Server(const std::string& db, const std::string& log, unsigned short port) : port_(port) {
        process_ = std::make_unique<kvtest::Process>(
            std::vector<std::string>{KELVARO_SERVER_BINARY, "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "--db", db},
            std::string(), log);
        const auto line = process_->readLine(30s);
        if (!line || line->rfind("listening on", 0) != 0)
            throw std::runtime_error("kelvaro-server did not start: " +
                                     line.value_or("(no output)"));
    }
    ~Server() { stop(); }
    // Can be called again: the first call resets `process_`, so the destructor after an explicit
    // stop() finds nothing to do. `port_` is kept, and url() and port() still answer for a stopped
    // server.
    void stop() {
        if (!process_) return;
        process_->signal(SIGTERM);
        process_->wait(30s);
        process_.reset();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    unsigned short port() const { return port_; }

  private:
    unsigned short port_;
    std::unique_ptr<kvtest::Process> process_;
};

// One painter: a canvas with the controls the layout connects.
struct Painter {
    // The canvas gets plain pointers to `mode` and `search`. Both are declared before it, so they
    // are built first and destroyed after it, and the pointers hold for the canvas's whole life.
    ui::SegmentedControl mode{{"pen", "spuit", "zoom"}};
    ui::SearchBar search;
    std::unique_ptr<KVCanvas> canvas = std::make_unique<KVCanvas>();

    explicit Painter(const std::string& nickname) {
        mode.setSelectedSegmentIndex(0);
        canvas->draw_mode_button = &mode;
        canvas->search_bar = &search;
        canvas->setNickname(nickname);
    }
    // Paints one whole stroke: the first point is the press, the rest are drags, and the release
    // is at (0, 0), as in the scripted runs. `points` must hold at least one point, because the
    // first is read unchecked. The fixed clock moves only here, by a quarter of a second, so two
    // strokes are never painted at the same instant.
    void paint(foundation::FixedClock& clock, std::initializer_list<std::pair<int, int>> points) {
        clock.advance(0.25);
        auto p = points.begin();
        canvas->touchPressedAtX_y(p->first, p->second);
        for (++p; p != points.end(); ++p) canvas->touchDraggedAtX_y(p->first, p->second);
        canvas->touchReleasedAtX_y(0, 0);
    }
};

// Runs the loop until nothing is in flight and no notification waits.
bool settle() {
    // The limit of 10 s makes a request that never ends a failed ASSERT_TRUE at the caller instead
    // of a hang. Quiet does not mean delivered: with the server stopped the loop settles too,
    // while the failed append stays queued.
    return RunLoop::main().runUntil([] { return RunLoop::main().isQuiet(); }, 10s);
}

// One text per stroke in the order of the map's keys, "server time/client time" and then the
// stroke itself. Two equal lists therefore mean the same strokes, under the same keys, in the same
// order.
std::vector<std::string> historyOf(const KVCanvas& canvas) {
    std::vector<std::string> out;
    for (const auto& [key, stroke] : canvas.strokes_history)
        out.push_back(std::to_string(key.first) + "/" + std::to_string(key.second) +
                      stroke.toString());
    return out;
}

// A PNG file's or reply's pixels in the canvas's byte order (A, R, G, B); empty if unreadable.
// The pixels of a picture at `scale`, nothing when it has another size.
std::vector<std::uint32_t> decodePng(const std::string& bytes, int scale = 1) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    // libpng converts whatever the file holds to four bytes a pixel in this order, so a pixel can
    // be compared with the canvas's as one 32-bit value.
    image.format = PNG_FORMAT_ARGB;
    std::vector<std::uint32_t> pixels(std::size_t(image.width) * image.height);
    // The size is tested first, so a picture of another size is never decoded and comes back
    // empty. The stride of 0 means rows without padding, which is what a buffer of width × height
    // pixels has room for.
    if (image.width != 320u * unsigned(scale) || image.height != 480u * unsigned(scale) ||
        !png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return {};
    return pixels;
}

// The size test has to come first: std::equal reads as many pixels from the canvas's bitmap as the
// vector holds, and that bitmap is taken to have 320 × 480 = 153600. An empty vector from
// decodePng gives false.
bool showsCanvas(const std::vector<std::uint32_t>& pixels, const KVCanvas& canvas) {
    return pixels.size() == 320 * 480 &&
           std::equal(pixels.begin(), pixels.end(), canvas.display_bitmap.get());
}

// Compares what each canvas last drew, not its history, so callers redraw both from their strokes
// beforehand.
bool samePicture(const KVCanvas& a, const KVCanvas& b) {
    return std::equal(a.display_bitmap.get(), a.display_bitmap.get() + 320 * 480,
                      b.display_bitmap.get());
}

// The order of the members matters. The server's database and log lie in `dir`, and startServer()
// runs while the members are being initialised, so `dir` must already exist. In reverse, the
// server is stopped before the clock and the directory go.
struct HistoryE2E : ::testing::Test {
    kvtest::TempDir dir{"kelvaro-history-e2e"};
    // The real time in seconds at the start of the test, with milliseconds as the fraction; from
    // there it moves only when a test advances it.
    foundation::FixedClock clock{double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()) /
                                 1000.0};
    foundation::ScopedClock useClock{clock};
    std::unique_ptr<Server> server = startServer(kvtest::freePort());

    // Uses the same database file every time, so a second call on the same port brings back a
    // server with the strokes of the first. The previous server must be stopped before that: the
    // new one starts before the old pointer is replaced, and both would want the port.
    std::unique_ptr<Server> startServer(unsigned short port) {
        auto s = std::make_unique<Server>(dir.path() + "/server.sqlite3",
                                          dir.path() + "/server.log", port);
        foundation::setSettings({s->url(), dir.path()});
        return s;
    }
    // A thin stroke on layer 0, then a wide blue one on layer 1 across (115, 210).
    void paintTwoStrokes(Painter& painter) {
        painter.paint(clock, {{20, 20}, {80, 60}, {140, 30}});
        // With its top bit set the constant is too large for a positive 32-bit int; the cast keeps
        // the bits as a negative number.
        painter.canvas->pen_properties.color = std::int32_t(0xFF2080C0u);
        painter.canvas->pen_properties.width = 17;
        painter.canvas->setLayerIndex(1);
        // The first segment runs from (30, 200) to (200, 220). Its midpoint is x = (30 + 200) / 2
        // = 115 and y = (200 + 220) / 2 = 210, the pixel the rendering tests look at.
        painter.paint(clock, {{30, 200}, {200, 220}, {40, 260}});
    }
};

TEST_F(HistoryE2E, TwoPaintersConvergeToOneHistoryAndOnePicture) {
    Painter ann("ann"), bob("bob");
    ann.paint(clock, {{20, 20}, {80, 60}, {140, 30}});
    ASSERT_TRUE(settle());
    // Bob joins after ann's first stroke is stored, so he has to get that one by loading the
    // canvas; the later strokes alternate between the two.
    bob.canvas->setCanvasID(ann.canvas->canvasID());
    ASSERT_TRUE(settle());
    bob.canvas->setLayerIndex(1);
    bob.paint(clock, {{30, 200}, {200, 220}});
    ASSERT_TRUE(settle());
    ann.canvas->setLayerIndex(2);
    ann.paint(clock, {{100, 300}, {120, 420}});
    ASSERT_TRUE(settle());
    bob.paint(clock, {{10, 10}, {300, 470}});
    ASSERT_TRUE(settle());

    // Each has what its own replies brought; a fetch brings each up to the canvas's state.
    for (Painter* p : {&ann, &bob}) {
        p->canvas->sync_agent.get_strokes();
        ASSERT_TRUE(settle());
        // Comes after the fetch, so that the picture compared is drawn from the complete history
        // and not left over from strokes drawn as they were painted or received.
        p->canvas->redrawStrokes(p->canvas->layerBitmaps());
    }
    EXPECT_EQ(ann.canvas->strokes_history.size(), 4u);
    EXPECT_EQ(historyOf(*ann.canvas), historyOf(*bob.canvas));
    EXPECT_TRUE(samePicture(*ann.canvas, *bob.canvas));
    // InitServerTime stands in the key of a stroke that has not come back from the server yet.
    // None may be left once everything is settled and fetched.
    for (const auto& [key, stroke] : ann.canvas->strokes_history)
        EXPECT_NE(key.first, ann.canvas->InitServerTime);
}

TEST_F(HistoryE2E, AnUndoMakesTheOtherPainterReloadWithoutThatStroke) {
    Painter ann("ann"), bob("bob");
    ann.paint(clock, {{20, 20}, {80, 60}});
    ann.paint(clock, {{20, 100}, {80, 160}});
    ASSERT_TRUE(settle());
    bob.canvas->setCanvasID(ann.canvas->canvasID());
    ASSERT_TRUE(settle());
    bob.paint(clock, {{200, 20}, {260, 60}});
    ASSERT_TRUE(settle());
    ASSERT_EQ(bob.canvas->strokes_history.size(), 3u);
    // Read before the undo removes the entry. Bob's stroke has not reached ann yet, so the last
    // entry is her own second stroke. Its client time identifies it on both sides, whatever server
    // time is in the key.
    const std::int64_t undone = std::prev(ann.canvas->strokes_history.end())->first.second;

    ann.canvas->undoOneStroke(nullptr);
    ASSERT_TRUE(settle());
    EXPECT_EQ(ann.canvas->strokes_history.count({ann.canvas->InitServerTime, undone}), 0u);
    EXPECT_EQ(ann.canvas->strokes_history.size(), 2u)
        << "its first stroke and, by the reply, bob's";
    // The reply to this append is what tells bob of the undo. He had three strokes, loses the
    // undone one and adds this one: three again, where a missed undo would leave four.
    bob.paint(clock, {{200, 300}, {260, 360}});
    ASSERT_TRUE(settle());

    std::vector<std::int64_t> clientTimes;
    for (const auto& [key, stroke] : bob.canvas->strokes_history) clientTimes.push_back(key.second);
    EXPECT_EQ(clientTimes.size(), 3u);
    EXPECT_EQ(std::count(clientTimes.begin(), clientTimes.end(), undone), 0);
}

TEST_F(HistoryE2E, AStrokePaintedWhileTheServerIsDownIsDeliveredOnceAcrossARestart) {
    const unsigned short port = server->port();
    auto ann = std::make_unique<Painter>("ann");
    ann->paint(clock, {{20, 20}, {80, 60}});
    ASSERT_TRUE(settle());
    const std::string canvasID = ann->canvas->canvasID();

    server->stop();
    ann->paint(clock, {{20, 100}, {80, 160}});
    ASSERT_TRUE(settle());
    ASSERT_EQ(ann->canvas->sync_agent.queued_commands.size(), 1u) << "the failed append waits";
    // The unsent stroke is the last entry of the history. Its client time is kept to recognise it
    // after the restart and in the server's copy, where the server time of its key is different.
    const std::int64_t offline = std::prev(ann->canvas->strokes_history.end())->first.second;

    // The app ends and starts again while the server is still away.
    {
        // The block closes the store before the next one opens the same file.
        foundation::UserDefaults store(dir.path() + "/defaults.sqlite3");
        ann->canvas->saveDefaults(store);
    }
    // A new painter starts with an empty queue and history, so what is checked below can only have
    // come from the saved defaults.
    ann = std::make_unique<Painter>("someone");
    {
        foundation::UserDefaults store(dir.path() + "/defaults.sqlite3");
        ann->canvas->loadDefaults(store);
    }
    ASSERT_EQ(ann->canvas->sync_agent.queued_commands.size(), 1u);
    EXPECT_EQ(ann->canvas->strokes_history.count({ann->canvas->InitServerTime, offline}), 1u);

    server = startServer(port);
    // A new stroke sets the agent sending again, and the append left in the queue goes out along
    // with it.
    ann->paint(clock, {{200, 20}, {260, 60}});
    ASSERT_TRUE(settle());
    EXPECT_TRUE(ann->canvas->sync_agent.queued_commands.empty());

    kvtest::HttpClient http(server->port());
    const kvtest::HttpReply all = http.post(protocol::getStrokesCommand(canvasID));
    ASSERT_EQ(all.status, 200);
    int delivered = 0;
    // Adds 1 for each line with the offline stroke's client time: 0 would mean it was lost, 2 that
    // it was stored twice.
    for (const std::string& line : kvtest::lines(all.body))
        delivered += KVStroke(line).client_time == offline;
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(kvtest::lines(all.body).size(), 3u);
    // Its return replaced the provisional copy: the stroke is in the history once.
    int copies = 0;
    // Counted by client time alone, because the provisional and the returned copy differ in the
    // server time of their keys; if both were there the count would be 2.
    for (const auto& [key, stroke] : ann->canvas->strokes_history) copies += key.second == offline;
    EXPECT_EQ(copies, 1);
}

TEST_F(HistoryE2E, KelvaroRenderDrawsASavedHistoryAsTheAppDoes) {
    Painter ann("ann");
    paintTwoStrokes(ann);
    ASSERT_TRUE(settle());
    ann.canvas->redrawStrokes(ann.canvas->layerBitmaps());
    {
        foundation::UserDefaults store(dir.path() + "/defaults.sqlite3");
        ann.canvas->saveDefaults(store);
    }
    const std::string lines = dir.path() + "/history.txt", out = dir.path() + "/history.png";
    {
        foundation::UserDefaults store(dir.path() + "/defaults.sqlite3");
        // The file is closed at the end of this block, so all its lines are written before
        // kelvaro-render reads it.
        std::ofstream file(lines);
        const auto saved = store.arrayForKey("StrokesHistory");
        ASSERT_TRUE(saved.has_value());
        for (const std::string& l : *saved) file << l << "\n";
    }
    ASSERT_EQ(
        kvtest::runProgram({KELVARO_RENDER_BINARY, lines, "-o", out}, dir.path() + "/render.log"),
        0);

    std::ifstream picture(out, std::ios::binary);
    const std::vector<std::uint32_t> pixels =
        decodePng(std::string(std::istreambuf_iterator<char>(picture), {}));
    ASSERT_TRUE(showsCanvas(pixels, *ann.canvas));
    // Row 210, column 115 is index 210 × 320 + 115 = 67315. Without this check two pictures that
    // both lacked the stroke would pass as equal.
    EXPECT_NE(pixels[size_t(210) * 320 + 115], gfx::kOpaqueWhite) << "the second stroke is there";

    // Its errors: an unreadable input, an unwritable output.
    EXPECT_EQ(kvtest::runProgram({KELVARO_RENDER_BINARY, dir.path() + "/none.txt", "-o", out},
                                 dir.path() + "/e1.log"),
              1);
    EXPECT_EQ(
        kvtest::runProgram({KELVARO_RENDER_BINARY, lines, "-o", dir.path() + "/no/such/dir.png"},
                           dir.path() + "/e2.log"),
        1);
    std::ifstream e2(dir.path() + "/e2.log");
    std::string message;
    std::getline(e2, message);
    EXPECT_EQ(message.rfind("kelvaro-render: cannot write ", 0), 0u) << message;
}

// One renderer draws both: at each scale the server's picture and kelvaro-render's PNG of the
// canvas's strokes are the same pixels. Scales neither can draw are refused with a reason.
TEST_F(HistoryE2E, TheServerAndKelvaroRenderDrawTheSamePixelsAtAScale) {
    Painter ann("ann");
    paintTwoStrokes(ann);
    ASSERT_TRUE(settle());
    const std::string id = ann.canvas->canvasID();
    kvtest::HttpClient http(server->port());
    const kvtest::HttpReply strokes = http.post(protocol::getStrokesCommand(id));
    ASSERT_EQ(strokes.status, 200);
    const std::string lines = dir.path() + "/strokes.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // renderer's first run.
    std::ofstream(lines, std::ios::binary) << strokes.body;

    for (const int scale : {2, 3, 4}) {
        SCOPED_TRACE(scale);
        const std::string out = dir.path() + "/scale" + std::to_string(scale) + ".png";
        ASSERT_EQ(kvtest::runProgram(
                      {KELVARO_RENDER_BINARY, lines, "-o", out, "--scale", std::to_string(scale)},
                      dir.path() + "/render.log"),
                  0);
        std::ifstream file(out, std::ios::binary);
        const std::vector<std::uint32_t> tool =
            decodePng(std::string(std::istreambuf_iterator<char>(file), {}), scale);
        const kvtest::HttpReply served =
            http.get("/canvas/" + id + ".png?scale=" + std::to_string(scale));
        ASSERT_EQ(served.status, 200) << served.body;
        const std::vector<std::uint32_t> picture = decodePng(served.body, scale);
        // decodePng gives an empty vector for a failed read or a wrong size, and two empty vectors
        // would compare equal below.
        ASSERT_FALSE(picture.empty()) << "a picture of 320·s × 480·s pixels";
        EXPECT_TRUE(picture == tool);
        // The second stroke, 17 points wide, is 17·s pixels wide.
        const std::size_t width = 320u * unsigned(scale);
        // The same point of the canvas at the larger size: at scale 2, row 420 of 640 pixels and
        // column 230, index 420 × 640 + 230 = 269030.
        EXPECT_NE(picture[std::size_t(210 * scale) * width + std::size_t(115 * scale)],
                  gfx::kOpaqueWhite);
    }

    // Just outside the range on both sides, no number, nothing at all, a fraction, and a number in
    // range but with a leading zero.
    for (const char* bad : {"0", "5", "x", "", "2.5", "03"}) {
        const kvtest::HttpReply refused = http.get("/canvas/" + id + ".png?scale=" + bad);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(refused.body, "scale is a whole number from 1 to 4\n") << bad;
    }
    // The tool's limit is 8 where the server's is 4, so it takes a 9 to be refused here. A bad
    // argument exits with 2, an unreadable or unwritable file with 1.
    EXPECT_EQ(kvtest::runProgram(
                  {KELVARO_RENDER_BINARY, lines, "-o", dir.path() + "/x.png", "--scale", "9"},
                  dir.path() + "/e3.log"),
              2);
    std::ifstream e3(dir.path() + "/e3.log");
    std::string message;
    std::getline(e3, message);
    EXPECT_EQ(message, "kelvaro-render: --scale takes a whole number from 1 to 8, not '9'");
}

TEST_F(HistoryE2E, TheServerShowsEachCanvasAsThePictureTheAppDraws) {
    Painter ann("ann");
    ann.paint(clock, {{20, 20}, {80, 60}, {140, 30}});
    ASSERT_TRUE(settle());
    ann.canvas->redrawStrokes(ann.canvas->layerBitmaps());
    const std::string id = ann.canvas->canvasID();
    std::string encoded = id;
    // The id has an '@' between name and digits. The escaped and the plain form must lead to the
    // same canvas, and below they give the same bytes.
    encoded.replace(encoded.find('@'), 1, "%40");

    kvtest::HttpClient http(server->port());
    const kvtest::HttpReply first = http.get("/canvas/" + encoded + ".png");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(showsCanvas(decodePng(first.body), *ann.canvas));
    EXPECT_TRUE(http.get("/canvas/" + id + ".png").body == first.body);

    ann.canvas->setLayerIndex(1);
    ann.paint(clock, {{200, 300}, {100, 400}});
    ASSERT_TRUE(settle());
    // Brings the app's bitmap up to the two-layer history before it is compared with the server's
    // new picture.
    ann.canvas->redrawStrokes(ann.canvas->layerBitmaps());
    const kvtest::HttpReply second = http.get("/canvas/" + id + ".png");
    ASSERT_EQ(second.status, 200);
    EXPECT_TRUE(second.body != first.body) << "a change of the canvas draws it again";
    EXPECT_TRUE(showsCanvas(decodePng(second.body), *ann.canvas));

    // A canvas nobody has painted, an empty id and an id with a space in it are all answered as
    // not found, rather than with a blank picture.
    EXPECT_EQ(http.get("/canvas/nobody@1.png").status, 404);
    EXPECT_EQ(http.get("/canvas/.png").status, 404);
    EXPECT_EQ(http.get("/canvas/a%20b.png").status, 404);
}

}  // namespace
