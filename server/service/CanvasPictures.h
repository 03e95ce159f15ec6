// Pictures of canvases for GET /canvas/<id>.png: the live strokes drawn by the app's stroke
// renderer and encoded as PNG, on threads of their own with storage connections of their own, so
// that no read of the protocol ever waits for a render. A picture is known by the canvas's
// sequence number it shows, and is served only to requests that saw no later number. The layers
// of recent pictures are kept (within a memory budget), so strokes appended since are drawn
// over them and only a delete redraws the whole canvas. Each scale of a canvas is a picture of
// its own, cached and drawn apart, and its layers count s² in the layer budget. One render per
// canvas and scale at a time: the requests that arrive meanwhile wait for it and share its
// result.
//
// A canvas whose full redraw took longer than `slow_render` is not redrawn in full again for a
// while (20 times its cost, `slow_pause` at least): until then a delete leaves its picture as
// it was, served at once and marked stale, and so do the changes after that delete. Appends
// before any delete are drawn on top as for any canvas.
// Thread-safe; owns its threads and connections; callbacks run on a picture thread or on the
// caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/storage/Storage.h"

class StrokePicture;

namespace kvserver {

struct PictureOptions {
    std::size_t threads = 2;
    std::size_t cached_pictures = 64;                  // canvases whose PNG is kept
    std::size_t layer_memory = std::size_t(64) << 20;  // bytes of kept layers, in all
    std::chrono::milliseconds slow_render{3000};
    std::chrono::milliseconds slow_pause{60000};  // the least pause between a slow canvas's redraws
};

class CanvasPictures {
  public:
    struct Picture {
        std::shared_ptr<const std::string> png;
        std::int64_t seq = 0;  // the canvas's sequence number the picture shows
        bool stale = false;    // the canvas had a later number when it was served
    };
    // nullopt when the storage failed or the picture could not be drawn (out of memory).
    using Done = std::function<void(std::optional<Picture>)>;

    // Opens one connection per thread first (the Storage itself has refused a database that
    // cannot be reached); one that cannot be opened now, or whose read failed, is opened anew
    // for the next render.
    CanvasPictures(Storage& storage, PictureOptions options = {});
    ~CanvasPictures();  // finishes the render in progress; requests still waiting get nullopt
    CanvasPictures(const CanvasPictures&) = delete;
    CanvasPictures& operator=(const CanvasPictures&) = delete;

    // The scales a picture is drawn at (pixels a point).
    static constexpr int kMinScale = 1;
    static constexpr int kMaxScale = 4;
    // The scale a picture request's query asks for with `scale=N` (the last one given), 1
    // without one; other parameters are not read. A refusal is a message for a 400.
    static std::variant<int, std::string> scaleOf(std::string_view query);

    // Gives `done` a picture of the canvas at `scale` (kMinScale to kMaxScale, the caller has
    // checked) showing sequence number `seq` or a later one, which the caller read from the
    // storage: at once from the cache, else once a render has drawn it. Of a slow canvas (see
    // above) it may give the picture it has, marked stale.
    void request(const std::string& canvas, std::int64_t seq, Done done, int scale = 1);

    // Renders so far, for tests, logs and metrics: in full, and of strokes drawn over kept
    // layers; requests answered at once from a kept picture.
    struct Counts {
        std::size_t full = 0;
        std::size_t on_top = 0;
        std::size_t from_cache = 0;
    };
    Counts counts() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Key {
        std::string canvas;
        int scale = 1;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Waiter {
        std::int64_t seq;
        Done done;
    };
    struct Entry {
        std::shared_ptr<const std::string> png;
        std::int64_t seq = -1;  // of png
        // The layers of the last render, at layers_seq; lent to the render while it runs.
        std::unique_ptr<StrokePicture> layers;
        std::int64_t layers_seq = 0;
        bool scheduled = false;  // a render is queued or running
        bool slow = false;
        bool full_running = false;  // a slow canvas being redrawn in full: nobody waits for it
        bool needs_full = false;    // a slow canvas changed in a way only a full redraw shows
        Clock::duration full_cost{};
        Clock::time_point next_full{};  // of a slow canvas: no full redraw before this
        std::vector<Waiter> waiters;
        std::uint64_t used = 0;
    };
    // What a render hands over to those who wait, outside the lock.
    using Answers = std::vector<std::pair<Done, std::optional<Picture>>>;

    void workerLoop(std::unique_ptr<StorageConnection> connection);
    // Resets `connection` when the storage failed.
    void render(std::unique_ptr<StorageConnection>& connection, const Key& key);
    void schedule(const Key& key, Entry& entry);  // under the lock
    // Under the lock: answers those who wait for what was drawn (nullopt when `drawn` is false)
    // and schedules the next render for those who saw a later change.
    void finish(const Key& key, Entry& entry, Answers& answers, bool drawn);
    // Under the lock: drops the least recently used idle pictures and layers beyond the budgets.
    void trim();
    static void give(Answers& answers);

    Storage& storage_;
    const PictureOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<Key> queue_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::uint64_t uses_ = 0;
    Counts counts_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kvserver
