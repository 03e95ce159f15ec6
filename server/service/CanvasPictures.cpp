/*
 * Draws canvases as PNG on worker threads and answers requests from a cache keyed by canvas and
 * scale. A request is answered at once when its entry's PNG is new enough, or when a slow canvas
 * has an older one to give; otherwise it joins the entry's waiters and the key is queued. A worker
 * borrows the entry's layers, reads the strokes they lack, draws and encodes without the lock,
 * then stores the result and answers the waiters. `mutex_` guards entries, queue and counts, and
 * `scheduled` keeps a key from being queued twice.
 */
#include "server/service/CanvasPictures.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include "Classes/KVStroke.h"
#include "Classes/render/PngWriter.h"
#include "Classes/render/StrokePicture.h"

namespace kvserver {

namespace {

// The three layers and the display of a kept picture at scale 1; at scale s, s² times this.
constexpr std::size_t kLayerBytes =
    4 * std::size_t(StrokePicture::kWidth) * StrokePicture::kHeight * sizeof(gfx::Pixel);

// Strokes read per page: a large canvas is read in pieces rather than in one statement.
constexpr std::size_t kPage = 4096;

// What a picture showing the canvas at `since` lacks to show it as it stands: the canvas's
// number `seq`, and the live strokes appended after `since`, or, when `all`, every live stroke
// (a stroke the picture shows is gone). Read at one state of the canvas, whatever changes
// meanwhile; nullopt for an unknown canvas.
struct Lacking {
    std::int64_t seq = 0;
    bool all = false;
    std::vector<std::string> strokes;
};

std::optional<Lacking> lacking(StorageConnection& connection, const std::string& canvas,
                               std::int64_t since) {
    const std::optional<CanvasAt> at = connection.canvasAt(canvas);
    if (!at) return std::nullopt;
    Lacking out;
    out.seq = at->seq;
    // A `since` of 0 means there is nothing to draw over, and one beyond the canvas's number
    // cannot be continued from. After a delete the drawn layers still hold the stroke, so they are
    // of no use either.
    out.all = since <= 0 || since > at->seq || connection.deletedSince(*at, since);
    std::int64_t after = out.all ? 0 : since;
    for (;;) {
        // The byte limit is out of the way, so only the count cuts a page and a short page is the
        // last. A canvas of exactly 4096 strokes takes a second, empty read to find its end.
        StrokePage page = connection.strokesAt(*at, after, kPage, SIZE_MAX);
        for (std::string& s : page.strokes) out.strokes.push_back(std::move(s));
        if (page.strokes.size() < kPage) return out;
        after = page.last;
    }
}

std::shared_ptr<const std::string> encode(const StrokePicture& picture) {
    const std::vector<std::uint8_t> png =
        png::encode(picture.display(), picture.renderer().width(), picture.renderer().height());
    return std::make_shared<const std::string>(png.begin(), png.end());
}

}  // namespace

CanvasPictures::CanvasPictures(Storage& storage, PictureOptions options)
    : storage_(storage), options_(options) {
    // All connections are opened before the first thread starts, since an exception leaving the
    // constructor past a joinable thread would end the process. With `threads` at 0 one worker is
    // still made, or queued renders would never run.
    std::vector<std::unique_ptr<StorageConnection>> connections;
    for (std::size_t i = 0; i < std::max<std::size_t>(options_.threads, 1); ++i) {
        // One that cannot be opened now (a database file that cannot be written yet) is opened
        // by the first render, as a failed one is.
        try {
            connections.push_back(storage.connect());
        } catch (const StorageError& e) {
            std::fprintf(stderr, "storage not open yet for pictures: %s\n", e.what());
            connections.push_back(nullptr);
        }
    }
    for (auto& c : connections)
        workers_.emplace_back([this, c = std::move(c)]() mutable { workerLoop(std::move(c)); });
}

CanvasPictures::~CanvasPictures() {
    // Waiters are answered before the join, so they need not sit through the render in progress,
    // which then finds none left. The joins come last because the threads use the members.
    Answers answers;
    {
        const std::lock_guard hold(mutex_);
        stopping_ = true;
        for (auto& [canvas, entry] : entries_) {
            for (Waiter& w : entry.waiters) answers.emplace_back(std::move(w.done), std::nullopt);
            entry.waiters.clear();
        }
    }
    work_ready_.notify_all();
    give(answers);
    for (std::thread& t : workers_) t.join();
}

// Each `scale=` is checked as it is met, so `scale=2&scale=3` gives 3 but `scale=9&scale=2` is
// refused in spite of its good last value. Exactly one digit is taken: `scale=` and `scale=02` are
// refused.
std::variant<int, std::string> CanvasPictures::scaleOf(std::string_view query) {
    int scale = 1;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (!pair.starts_with("scale=")) continue;
        const std::string_view value = pair.substr(6);
        if (value.size() != 1 || value[0] < '0' + kMinScale || value[0] > '0' + kMaxScale)
            return "scale is a whole number from " + std::to_string(kMinScale) + " to " +
                   std::to_string(kMaxScale);
        scale = value[0] - '0';
    }
    return scale;
}

std::size_t CanvasPictures::KeyHash::operator()(const Key& key) const {
    return std::hash<std::string>()(key.canvas) * 31 + std::size_t(key.scale);
}

void CanvasPictures::request(const std::string& canvas, std::int64_t seq, Done done, int scale) {
    const Key key{canvas, scale};
    Answers answers;
    {
        const std::lock_guard hold(mutex_);
        if (stopping_) {
            answers.emplace_back(std::move(done), std::nullopt);
        } else {
            Entry& e = entries_[key];
            e.used = ++uses_;
            if (e.png && e.seq >= seq) {
                answers.emplace_back(std::move(done), Picture{e.png, e.seq, false});
                ++counts_.from_cache;
            } else if (e.png && (e.full_running || e.needs_full)) {
                // A slow canvas in its full redraw, or waiting for the next one: its picture as
                // it stands, and the redraw once its pause is over.
                if (!e.full_running && !e.scheduled && Clock::now() >= e.next_full)
                    schedule(key, e);
                answers.emplace_back(std::move(done), Picture{e.png, e.seq, true});
                ++counts_.from_cache;
            } else {
                // A render already queued or running is shared. If it turns out to have read the
                // canvas before `seq`, `finish` keeps this waiter for another one.
                e.waiters.push_back(Waiter{seq, std::move(done)});
                if (!e.scheduled) schedule(key, e);
            }
            trim();
        }
    }
    give(answers);
}

CanvasPictures::Counts CanvasPictures::counts() const {
    const std::lock_guard hold(mutex_);
    return counts_;
}

void CanvasPictures::schedule(const Key& key, Entry& entry) {
    entry.scheduled = true;
    queue_.push_back(key);
    work_ready_.notify_one();
}

void CanvasPictures::workerLoop(std::unique_ptr<StorageConnection> connection) {
    for (;;) {
        Key key;
        {
            std::unique_lock hold(mutex_);
            work_ready_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            // Checked before the queue is looked at, so keys still queued are left undrawn; the
            // destructor answers their waiters.
            if (stopping_) return;
            key = std::move(queue_.front());
            queue_.pop_front();
        }
        render(connection, key);
    }
}

void CanvasPictures::render(std::unique_ptr<StorageConnection>& connection, const Key& key) {
    const std::string& canvas = key.canvas;
    std::unique_ptr<StrokePicture> picture;
    std::int64_t since = 0;
    {
        const std::lock_guard hold(mutex_);
        Entry& e = entries_[key];
        // The layers are moved out to be drawn on without the lock, and the entry stays because
        // its `scheduled` flag is set. Without layers `since` is 0, which makes `lacking` read
        // every live stroke.
        picture = std::move(e.layers);
        since = picture ? e.layers_seq : 0;
    }
    Answers answers;
    std::optional<Lacking> read;
    try {
        if (!connection) connection = storage_.connect();
        read = lacking(*connection, canvas, since);
        if (!read) std::fprintf(stderr, "picture of %s: no such canvas\n", canvas.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "storage failure in a picture: %s\n", e.what());
        connection.reset();
    }
    const bool full = !read || read->all || !picture;
    if (read && full) {
        const std::lock_guard hold(mutex_);
        Entry& e = entries_[key];
        if (e.slow && e.png) {
            // Nobody waits seconds for a slow canvas: they have its picture as it stands.
            for (Waiter& w : e.waiters)
                answers.emplace_back(std::move(w.done), Picture{e.png, e.seq, true});
            e.waiters.clear();
            // From here on `request` answers from the old PNG instead of adding waiters, until a
            // full redraw succeeds.
            e.needs_full = true;
            if (Clock::now() < e.next_full) {
                // Kept as it is until the pause is over; the next request after it redraws.
                e.layers = std::move(picture);
                e.scheduled = false;
                e.waiters.clear();
                trim();
                return give(answers);
            }
            e.full_running = true;
        }
    }
    give(answers);
    if (!read) {
        // The layers go back with `layers_seq` unchanged, so a later render can still continue
        // from them.
        const std::lock_guard hold(mutex_);
        Entry& e = entries_.at(key);
        e.layers = std::move(picture);
        finish(key, e, answers, false);
    } else {
        std::shared_ptr<const std::string> png;
        const Clock::time_point start = Clock::now();
        try {
            const StrokesHistory strokes = readStrokesHistory(read->strokes);
            if (!picture)
                picture = std::make_unique<StrokePicture>(strokes, key.scale);
            else if (full)
                picture->draw(strokes);
            else
                picture->drawOnTop(strokes);
            png = encode(*picture);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "picture of %s: out of memory\n", canvas.c_str());
            // The layers may be half drawn, so they are dropped and the next render starts from
            // every live stroke.
            picture.reset();
        }
        const Clock::time_point end = Clock::now();
        const std::lock_guard hold(mutex_);
        Entry& e = entries_.at(key);
        e.full_running = false;
        const bool drawn = png != nullptr;
        if (drawn) {
            e.png = std::move(png);
            e.seq = read->seq;
            e.layers = std::move(picture);
            e.layers_seq = read->seq;
            if (full) {
                ++counts_.full;
                e.needs_full = false;
                // With the default options a redraw of 5 s is slow (over 3 s) and pauses for 20 ×
                // 5 = 100 s, which exceeds the least pause of 60 s. After one of 2 s the canvas is
                // not slow and `next_full` is not consulted.
                e.slow = end - start > options_.slow_render;
                e.next_full =
                    end + std::max<Clock::duration>(options_.slow_pause, 20 * (end - start));
            } else {
                ++counts_.on_top;
            }
        }
        // Must follow the storing of `e.seq`, which `finish` compares the waiters with. Trimming
        // comes after that, when the returned layers count again and the entry may be idle.
        finish(key, e, answers, drawn);
        trim();
    }
    give(answers);
}

// The waiters are moved out first so that those to keep can be put back. After a render that read
// number 7, a waiter for 6 gets the picture and one for 9 stays, queueing another render. A failed
// render answers them all and is not retried by itself.
void CanvasPictures::finish(const Key& key, Entry& e, Answers& answers, bool drawn) {
    e.scheduled = false;
    auto waiting = std::move(e.waiters);
    e.waiters.clear();
    for (Waiter& w : waiting) {
        if (!drawn)
            answers.emplace_back(std::move(w.done), std::nullopt);
        else if (w.seq <= e.seq)
            answers.emplace_back(std::move(w.done), Picture{e.png, e.seq, false});
        else
            e.waiters.push_back(std::move(w));  // it saw a change after this render's read
    }
    if (!e.waiters.empty() && !stopping_) schedule(key, e);
}

void CanvasPictures::trim() {
    // `render` looks its entry up again with `at`, so a busy entry must not be erased; the cache
    // may exceed its limit until some become idle.
    const auto idle = [](const Entry& e) {
        return !e.scheduled && !e.full_running && e.waiters.empty();
    };
    while (entries_.size() > options_.cached_pictures) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (idle(it->second) &&
                (oldest == entries_.end() || it->second.used < oldest->second.used))
                oldest = it;
        }
        if (oldest == entries_.end()) break;
        entries_.erase(oldest);
    }
    const auto bytes = [](const Key& key) {
        return kLayerBytes * std::size_t(key.scale) * std::size_t(key.scale);
    };
    std::size_t kept = 0;
    for (const auto& [key, entry] : entries_) kept += entry.layers ? bytes(key) : 0;
    while (kept > options_.layer_memory) {
        // While `kept` is above the budget some entry still has layers, so `oldest` is found. The
        // PNG stays and can still be served; the price is a full redraw at the next change.
        std::pair<const Key, Entry>* oldest = nullptr;
        for (auto& entry : entries_) {
            if (entry.second.layers && (!oldest || entry.second.used < oldest->second.used))
                oldest = &entry;
        }
        oldest->second.layers.reset();
        kept -= bytes(oldest->first);
    }
}

void CanvasPictures::give(Answers& answers) {
    for (auto& [done, picture] : answers) done(std::move(picture));
    // Cleared because `render` calls this twice with one list, and nobody may be answered twice.
    answers.clear();
}

}  // namespace kvserver
