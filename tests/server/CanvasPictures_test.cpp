// The server's picture cache over the memory store: every picture it gives shows the canvas as
// the storage holds it at the number the request saw (compared pixel by pixel with a full
// redraw), strokes appended since are drawn over the kept layers and only a delete redraws,
// requests that come together share one render, and a slow canvas is kept and marked stale.
#include "server/service/CanvasPictures.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "Classes/Protocol.h"
#include "Classes/render/StrokePicture.h"
#include "server/storage/MemoryStorage.h"
#include "tests/server/ForwardingConnection.h"

namespace kvserver {

namespace {

using Picture = CanvasPictures::Picture;

// A storage that forwards to the memory store; while `held`, a picture's read of strokes waits
// after it has read, so that requests and changes pile up behind the render; while `failing`,
// it fails.
class GatedStorage final : public Storage {
  public:
    std::unique_ptr<StorageConnection> connect() override {
        return std::make_unique<Connection>(*this, inner_->connect());
    }
    std::size_t writers() const override { return 1; }
    std::size_t maxBatch() const override { return 16; }

    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Waits until `count` picture reads have begun (and are held, if held).
    void awaitReads(int count) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(
            changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reads_ >= count; }));
    }
    int reads() {
        const std::lock_guard lock(mutex_);
        return reads_;
    }
    std::atomic<bool> failing{false};

  private:
    class Connection final : public ForwardingConnection {
      public:
        Connection(GatedStorage& owner, std::unique_ptr<StorageConnection> inner)
            : ForwardingConnection(std::move(inner)), owner_(owner) {}
        StrokePage strokesAt(const CanvasAt& at, std::int64_t after, std::size_t max_strokes,
                             std::size_t max_bytes) override {
            auto read = inner().strokesAt(at, after, max_strokes, max_bytes);
            std::unique_lock lock(owner_.mutex_);
            ++owner_.reads_;
            owner_.changed_.notify_all();
            owner_.changed_.wait(lock, [&] { return !owner_.held_; });
            if (owner_.failing) throw StorageError("the disk is gone");
            return read;
        }

      private:
        GatedStorage& owner_;
    };

    std::unique_ptr<Storage> inner_ = makeMemoryStorage();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int reads_ = 0;
};

std::vector<std::uint32_t> decodePng(const std::string& bytes, int scale = 1) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    image.format = PNG_FORMAT_ARGB;
    std::vector<std::uint32_t> pixels(std::size_t(image.width) * image.height);
    if (image.width != 320u * unsigned(scale) || image.height != 480u * unsigned(scale) ||
        !png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return {};
    return pixels;
}

KVStroke randomStroke(std::mt19937& rng, const std::string& user, std::int64_t client_time) {
    const auto pick = [&](int n) { return int(rng() % std::uint32_t(n)); };
    KVStroke s;
    s.user_name = user;
    s.client_time = client_time;
    s.layer = pick(3);
    s.pen_properties.width = 1 + pick(25);
    s.pen_properties.density = 64 + pick(192);
    s.pen_properties.color = std::int32_t(rng() | 0xFF000000u);
    std::int32_t x = pick(320), y = pick(480);
    for (int p = 0, n = 1 + pick(12); p < n; ++p) {
        s.points_x.push_back(x);
        s.points_y.push_back(y);
        x += pick(61) - 30, y += pick(61) - 30;
    }
    return s;
}

struct Fixture {
    explicit Fixture(PictureOptions options = {}) : pictures(storage, options) {}

    void apply(Change::Kind kind, const std::string& canvas, KVStroke s) {
        Change c;
        c.kind = kind;
        c.canvas = canvas;
        c.command = kind == Change::Kind::Append ? protocol::appendCommand(canvas, s)
                                                 : protocol::deleteCommand(canvas, s);
        c.stroke = std::move(s);
        db->apply({c}, ++now);
    }
    void append(const std::string& canvas, const KVStroke& s) {
        apply(Change::Kind::Append, canvas, s);
    }
    void remove(const std::string& canvas, const KVStroke& s) {
        apply(Change::Kind::Delete, canvas, s);
    }

    // A request as the service makes it: the canvas's number first, then the picture.
    std::future<std::optional<Picture>> ask(const std::string& canvas, int scale = 1) {
        auto promise = std::make_shared<std::promise<std::optional<Picture>>>();
        auto future = promise->get_future();
        pictures.request(
            canvas, db->canvasAt(canvas)->seq,
            [promise](std::optional<Picture> p) { promise->set_value(std::move(p)); }, scale);
        return future;
    }
    std::optional<Picture> get(const std::string& canvas, int scale = 1) {
        return ask(canvas, scale).get();
    }

    // The canvas as a full redraw of its live strokes shows it.
    std::vector<std::uint32_t> expected(const std::string& canvas, int scale = 1) {
        const StrokePicture full(readStrokesHistory(*db->strokes(canvas)), scale);
        return std::vector<std::uint32_t>(full.display(),
                                          full.display() + full.renderer().pixelCount());
    }

    GatedStorage storage;
    std::unique_ptr<StorageConnection> db = storage.connect();
    CanvasPictures pictures;
    std::int64_t now = 1000;
};

// Seeded random appends and deletes on two canvases, with and without room for kept layers:
// after each change the picture is the full redraw, and only deletes (or, without room, every
// change) redraw in full.
TEST(CanvasPictures, EveryPictureShowsTheCanvasAsItStandsAndOnlyADeleteRedraws) {
    struct Case {
        const char* name;
        std::size_t layer_memory;
        bool keeps_layers;
    };
    const Case cases[] = {{"layers kept", std::size_t(64) << 20, true},
                          {"no room for layers", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PictureOptions options;
        options.layer_memory = c.layer_memory;
        Fixture f(options);
        std::mt19937 rng(5);
        std::vector<KVStroke> live;
        std::vector<bool> shown;  // beside live: in the last picture
        std::size_t fulls = 0, changes = 0;
        bool deleted = true;  // the first picture is drawn in full
        for (int step = 0; step < 60; ++step) {
            const bool remove = !live.empty() && rng() % 4 == 0;
            if (remove) {
                const std::size_t at = rng() % live.size();
                f.remove("c@1", live[at]);
                // A stroke that came and went between two pictures takes nothing away.
                deleted = deleted || shown[at];
                live.erase(live.begin() + std::ptrdiff_t(at));
                shown.erase(shown.begin() + std::ptrdiff_t(at));
            } else {
                live.push_back(randomStroke(rng, rng() % 2 ? "a@1" : "b@1", 100 + step));
                shown.push_back(false);
                f.append("c@1", live.back());
            }
            f.append("other@1", randomStroke(rng, "a@1", 100 + step));
            ++changes;
            if (rng() % 3 == 0 && step != 59) continue;  // several changes between two pictures
            if (deleted || !c.keeps_layers) ++fulls;
            deleted = false;
            shown.assign(live.size(), true);
            const auto picture = f.get("c@1");
            ASSERT_TRUE(picture);
            EXPECT_EQ(picture->seq, f.db->canvasAt("c@1")->seq);
            EXPECT_FALSE(picture->stale);
            ASSERT_TRUE(decodePng(*picture->png) == f.expected("c@1")) << "step " << step;
            const auto again = f.get("c@1");
            EXPECT_EQ(again->png, picture->png) << "a canvas that did not change is not drawn";
        }
        const CanvasPictures::Counts counts = f.pictures.counts();
        EXPECT_EQ(counts.full, fulls);
        EXPECT_GT(counts.full, 3u);
        if (c.keeps_layers)
            EXPECT_GT(counts.on_top, 10u);
        else
            EXPECT_EQ(counts.on_top, 0u);
        EXPECT_LT(counts.full + counts.on_top, changes);
    }
}

TEST(CanvasPictures, RequestsThatComeTogetherShareOneRender) {
    Fixture f;
    std::mt19937 rng(9);
    f.append("c@1", randomStroke(rng, "a@1", 1));
    f.storage.hold();
    std::vector<std::future<std::optional<Picture>>> waiting;
    waiting.push_back(f.ask("c@1"));
    f.storage.awaitReads(1);
    for (int i = 0; i < 15; ++i) waiting.push_back(f.ask("c@1"));
    f.storage.release();
    std::shared_ptr<const std::string> png;
    for (auto& w : waiting) {
        const auto picture = w.get();
        ASSERT_TRUE(picture);
        if (!png) png = picture->png;
        EXPECT_EQ(picture->png, png);
    }
    EXPECT_EQ(f.storage.reads(), 1);
    EXPECT_EQ(f.pictures.counts().full, 1u);
}

// A request that saw a change the render in progress had not read gets a later picture,
// never the one being drawn; those who saw only what the render read get that one.
TEST(CanvasPictures, ARequestNeverGetsAPictureOlderThanTheCanvasItSaw) {
    Fixture f;
    std::mt19937 rng(3);
    f.append("c@1", randomStroke(rng, "a@1", 1));
    f.storage.hold();
    auto first = f.ask("c@1");
    f.storage.awaitReads(1);  // the render has read the canvas at number 1
    f.append("c@1", randomStroke(rng, "b@1", 2));
    auto second = f.ask("c@1");
    f.storage.release();
    const auto one = first.get();
    const auto two = second.get();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->seq, 1);
    EXPECT_EQ(two->seq, 2);
    EXPECT_TRUE(decodePng(*two->png) == f.expected("c@1"));
    EXPECT_EQ(f.pictures.counts().on_top, 1u);
}

TEST(CanvasPictures, AFailedReadAnswersNothingAndTheNextRequestDraws) {
    Fixture f;
    std::mt19937 rng(4);
    f.append("c@1", randomStroke(rng, "a@1", 1));
    f.storage.failing = true;
    EXPECT_FALSE(f.get("c@1"));
    f.storage.failing = false;
    const auto picture = f.get("c@1");
    ASSERT_TRUE(picture);
    EXPECT_TRUE(decodePng(*picture->png) == f.expected("c@1"));
}

// With every full redraw counted slow: the first picture is drawn, appends are drawn on top,
// and after a delete the picture is kept as it was and marked stale, until the pause is over.
TEST(CanvasPictures, ASlowCanvasIsKeptAndMarkedStaleAfterADelete) {
    PictureOptions options;
    options.slow_render = std::chrono::milliseconds(0);
    options.slow_pause = std::chrono::hours(1);
    Fixture f(options);
    std::mt19937 rng(6);
    const KVStroke a = randomStroke(rng, "a@1", 1);
    f.append("c@1", a);
    ASSERT_TRUE(f.get("c@1"));
    f.append("c@1", randomStroke(rng, "a@1", 2));
    const auto appended = f.get("c@1");
    EXPECT_FALSE(appended->stale);
    EXPECT_TRUE(decodePng(*appended->png) == f.expected("c@1"));

    f.remove("c@1", a);
    for (int round = 0; round < 2; ++round) {
        const auto kept = f.get("c@1");
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->stale);
        EXPECT_EQ(kept->seq, appended->seq);
        EXPECT_EQ(kept->png, appended->png);
        f.append("c@1", randomStroke(rng, "b@1", 3 + round));
    }
    EXPECT_EQ(f.pictures.counts().full, 1u);

    // Once its pause is over, the next request still gets the kept picture at once and starts
    // the redraw; a later one gets the canvas as it stands.
    PictureOptions unpaused = options;
    unpaused.slow_pause = std::chrono::milliseconds(0);
    Fixture g(unpaused);
    g.append("c@1", a);
    ASSERT_TRUE(g.get("c@1"));
    g.remove("c@1", a);
    EXPECT_TRUE(g.get("c@1")->stale);
    std::optional<Picture> redrawn;
    for (int i = 0; i < 3000; ++i) {
        redrawn = g.get("c@1");
        if (!redrawn->stale) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(redrawn->stale);
    EXPECT_TRUE(decodePng(*redrawn->png) == g.expected("c@1"));
}

// Each scale of a canvas is its own picture, drawn at that scale and cached apart; the kept
// layers of a scale-s picture count s² in the budget, so that with room for one scale-3
// picture's layers a scale-1 picture beside it pushes them out.
TEST(CanvasPictures, EachScaleIsAPictureOfItsOwnAndCountsItsPixelsInTheBudget) {
    constexpr std::size_t kLayers1 = 4 * std::size_t(320) * 480 * sizeof(gfx::Pixel);
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "room for both" : "room for the scale-3 layers alone");
        PictureOptions options;
        options.layer_memory = (room ? 10 : 9) * kLayers1;
        Fixture f(options);
        std::mt19937 rng(8);
        for (int i = 0; i < 30; ++i) f.append("c@1", randomStroke(rng, "a@1", 100 + i));
        const std::optional<Picture> three = f.get("c@1", 3);
        ASSERT_TRUE(three);
        EXPECT_TRUE(decodePng(*three->png, 3) == f.expected("c@1", 3));
        const std::optional<Picture> one = f.get("c@1", 1);
        ASSERT_TRUE(one);
        EXPECT_TRUE(decodePng(*one->png) == f.expected("c@1"));
        EXPECT_EQ(f.pictures.counts().full, 2u);
        // Asked again: from the cache, the same bytes.
        EXPECT_TRUE(*f.get("c@1", 3)->png == *three->png);
        EXPECT_EQ(f.pictures.counts().full, 2u);

        f.append("c@1", randomStroke(rng, "b@1", 200));
        const std::optional<Picture> later = f.get("c@1", 3);
        ASSERT_TRUE(later);
        EXPECT_TRUE(decodePng(*later->png, 3) == f.expected("c@1", 3));
        EXPECT_EQ(f.pictures.counts().full, room ? 2u : 3u);
        EXPECT_EQ(f.pictures.counts().on_top, room ? 1u : 0u);
    }
}

}  // namespace

}  // namespace kvserver
