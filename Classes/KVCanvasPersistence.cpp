// The state saved between runs: the nickname, the search text, the identifiers and the
// profile's secret, the strokes history, the command queue, where the history ends in the
// canvas's change stream and the picture of the history (the three layers, with a fingerprint
// of the history they show). Everything is saved at an
// orderly end, the history and the picture only when the history changed; the queue and the
// identifiers are also written through as they change, so that a crash loses nothing that was
// not yet sent.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Classes/KVCanvas.h"
#include "Classes/KVCanvasDisplay.h"
#include "Classes/Protocol.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/SearchBar.h"

namespace {

constexpr const char* kCleanExit = "CleanExit";
// The id of the last change-stream event in the saved history, so that the next run's stream
// brings what changed while the app was not running.
constexpr const char* kLastEventID = "LastEventID";
constexpr const char* kSavedLayers = "SavedLayers";
constexpr const char* kSavedLayersHistory = "SavedLayersHistory";
// The backing scale the saved layers were drawn at, in decimal.
constexpr const char* kSavedLayersScale = "SavedLayersScale";
// The fingerprint of the saved history and its number of strokes (decimal), written with it in
// one transaction, so that a launch knows which picture the history makes without reading it.
// A version that does not write them still writes SavedLayersHistory with every history it
// writes, so stale values here never match the saved layers' fingerprint.
constexpr const char* kHistoryFingerprint = "StrokesHistoryFingerprint";
constexpr const char* kHistoryCount = "StrokesHistoryCount";

// Two chained 64-bit lanes over every field the picture depends on, in key order, each word
// stirred in with one multiplication a lane and the lanes mixed thoroughly at the end: a history
// that differs in anything drawn gives another fingerprint (short of a 128-bit collision; the
// saved state is the profile's own, not a peer's).
class Fingerprint {
  public:
    void add(std::uint64_t v) {
        a_ = rotate(a_ ^ v, 23) * 0x9E3779B97F4A7C15ull;
        b_ = rotate(b_ + v, 31) * 0xC2B2AE3D27D4EB4Full;
    }
    void add(const std::string& s) {
        add(s.size());
        std::uint64_t word = 0;
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::memcpy(&word, s.data() + i, 8);
            add(word);
        }
        word = 0;
        std::memcpy(&word, s.data() + i, s.size() - i);
        add(word);
    }
    std::string text() const {
        char out[40];
        std::snprintf(out, sizeof out, "%016llx%016llx",
                      static_cast<unsigned long long>(mix(a_ ^ rotate(b_, 17))),
                      static_cast<unsigned long long>(mix(b_ ^ rotate(a_, 41))));
        return out;
    }

  private:
    static std::uint64_t rotate(std::uint64_t x, int by) { return x << by | x >> (64 - by); }
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        x ^= x >> 33;
        return x;
    }
    std::uint64_t a_ = 0x243F6A8885A308D3ull, b_ = 0x13198A2E03707344ull;
};

std::uint64_t word(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string KVCanvas::historyFingerprint() const {
    Fingerprint f;
    f.add(word(width));
    f.add(word(height));
    f.add(strokes_history.size());
    for (const auto& [key, s] : strokes_history) {
        f.add(word(key.first));
        f.add(word(key.second));
        f.add(word(s.client_time));
        f.add(word(s.server_time));
        f.add(s.user_name);
        f.add(word(s.pen_properties.color) << 32 ^ word(s.pen_properties.width));
        f.add(word(s.pen_properties.density) << 32 ^ word(s.layer));
        const std::size_t n = std::min(s.points_x.size(), s.points_y.size());
        f.add(n);
        for (std::size_t i = 0; i < n; ++i)
            f.add(word(s.points_x[i]) << 32 ^ static_cast<std::uint32_t>(s.points_y[i]));
    }
    return f.text();
}

void KVCanvas::saveDefaults() {
    saveDefaults(foundation::UserDefaults::standardUserDefaults());
}

void KVCanvas::loadDefaults() {
    loadDefaults(foundation::UserDefaults::standardUserDefaults());
}

void KVCanvas::saveDefaults(foundation::UserDefaults& store) {
    // A history still unread is the one this store holds, with its picture.
    if (!unread_history_ || unread_history_->store != &store) readSavedHistory();
    store.setObject_forKey(user_nickname, "UserNickname");
    store.setObject_forKey(search_bar != nullptr ? search_bar->text() : std::string(),
                           "SearchNickname");
    store.setObject_forKey(canvas_id, "CanvasID");
    store.setObject_forKey(user_id, "UserID");
    if (!client_secret.empty()) store.setObject_forKey(client_secret, "ClientSecret");
    store.setObject_forKey(sync_agent.queued_commands, "QueuedCommands");
    store.setObject_forKey(sync_agent.mergedEventID(), kLastEventID);
    // The history and its picture, unless this store holds them already at this scale (as it
    // still says).
    const std::string fingerprint = unread_history_ ? std::string() : historyFingerprint();
    const std::string scale = std::to_string(backingScale());
    layers_store_ = &store;
    if (!unread_history_ && (fingerprint != saved_fingerprint_ || saved_store_ != &store ||
                             store.stringForKey(kSavedLayersHistory) != fingerprint ||
                             store.stringForKey(kHistoryFingerprint) != fingerprint ||
                             store.stringForKey(kSavedLayersScale).value_or("1") != scale)) {
        foundation::UserDefaults::Array history;
        history.reserve(strokes_history.size());
        for (const auto& [key, stroke] : strokes_history) history.push_back(stroke.toString());
        store.setObject_forKey(std::move(history), "StrokesHistory");
        store.setObject_forKey(fingerprint, kHistoryFingerprint);
        store.setObject_forKey(std::to_string(strokes_history.size()), kHistoryCount);
        // Layers that hold a stroke being drawn, or wait for a redraw, are no picture of the
        // history. Nor is one kept of strokes painted here and not returned yet: their keys
        // change when they return, and no checkpoint holds them either.
        const bool pending = strokes_history.lower_bound(StrokeKey(InitServerTime, INT64_MIN)) !=
                             strokes_history.end();
        const bool picture = layers_show_history_ && !on_stroke && !pending;
        // The history is written before its picture, on its own: a store too small for the
        // picture (a browser's storage holds a few megabytes, the layers at scale 4 take 30)
        // keeps the history and drops the picture, which a redraw makes again.
        store.synchronize();
        const bool kept = picture && savePicture(store, fingerprint);
        if (!kept) {
            store.setObject_forKey(std::string(), kSavedLayers);
            store.setObject_forKey(std::string(), kSavedLayersHistory);
            store.setObject_forKey(scale, kSavedLayersScale);
        }
        saved_fingerprint_ = kept ? fingerprint : std::string();
        saved_store_ = &store;
    }
    store.setObject_forKey(std::string("1"), kCleanExit);
    store.synchronize();
}

bool KVCanvas::savePicture(foundation::UserDefaults& store, const std::string& fingerprint) {
    const std::size_t layerBytes = renderer_.pixelCount() * sizeof(gfx::Pixel);
    std::string pixels(3 * layerBytes, '\0');
    for (std::size_t l = 0; l < 3; ++l)
        std::memcpy(pixels.data() + l * layerBytes, layer_bitmap[l].get(), layerBytes);
    store.setObject_forKey(std::move(pixels), kSavedLayers);
    store.setObject_forKey(fingerprint, kSavedLayersHistory);
    store.setObject_forKey(std::to_string(backingScale()), kSavedLayersScale);
    return store.synchronize();
}

void KVCanvas::loadDefaults(foundation::UserDefaults& store) {
    loadState(store);
    StrokesHistory history;
    const bool held = readHistoryFrom(store, history);
    strokes_history = std::move(history);
    layers_show_history_ = false;
    // After a crash the saved history is older than the queue, which was written through.
    if (store.stringForKey(kCleanExit) == "0") {
        followQueue();
        if (!canvas_id.empty()) sync_agent.canvas_should_be_refreshed = true;
    }
    // A store that holds this history and its picture needs neither written again.
    const std::string fingerprint = fingerprintIfLayersSaved(store);
    if (restoreLayers(store, fingerprint) && held) {
        saved_fingerprint_ = fingerprint;
        saved_store_ = &store;
    }
}

void KVCanvas::loadDefaultsHistoryLater(foundation::UserDefaults& store) {
    const std::optional<std::string> fingerprint = store.stringForKey(kHistoryFingerprint);
    const std::optional<std::string> count = store.stringForKey(kHistoryCount);
    // After a crash the queue is reconciled with the history at once.
    if (!fingerprint || !count || store.stringForKey(kCleanExit) == "0" ||
        store.stringForKey(kSavedLayersHistory) != fingerprint) {
        loadDefaults(store);
        return;
    }
    loadState(store);
    strokes_history.clear();
    layers_show_history_ = false;
    if (!restoreLayers(store, *fingerprint)) {
        readHistoryFrom(store, strokes_history);
        return;
    }
    unread_history_ = UnreadHistory{&store, *fingerprint,
                                    std::size_t(std::strtoull(count->c_str(), nullptr, 10))};
    // Drawn first, read at the loop's next turn.
    display->after_next_draw = [this] {
        unread_timer_ = foundation::RunLoop::main().scheduleTimer(std::chrono::milliseconds(0),
                                                                  [this] { readSavedHistory(); });
    };
}

// Strokes painted since the launch sort after every saved one (they are filed at the end of
// the order, under this run's clock) and are on the layers already: they stay over what is
// read, and the layers show the whole as they stand.
void KVCanvas::readSavedHistory() {
    if (!unread_history_) return;
    const UnreadHistory unread = std::move(*unread_history_);
    dropUnreadHistory();
    StrokesHistory history;
    const bool held = readHistoryFrom(*unread.store, history);
    // A history of another length than the one saved with the picture is not its history.
    bool shown = held && history.size() == unread.count;
    const bool painted = !strokes_history.empty();
    for (auto& [key, stroke] : strokes_history)
        shown = history.insert_or_assign(key, std::move(stroke)).second && shown;
    strokes_history = std::move(history);
    if (!shown) {
        saved_layers_shown_ = false;
        redrawStrokes(layerBitmaps());
    } else if (!painted) {
        saved_fingerprint_ = unread.fingerprint;
        saved_store_ = unread.store;
    }
}

std::size_t KVCanvas::strokeCount() const {
    return strokes_history.size() + (unread_history_ ? unread_history_->count : 0);
}

void KVCanvas::keepHistoryToProcessEnd() {
    dropUnreadHistory();
    static StrokesHistory* kept = nullptr;
    // A second call (a second canvas) frees the history kept before: one is kept at most.
    std::unique_ptr<StrokesHistory> before(kept);
    kept = std::make_unique<StrokesHistory>(std::move(strokes_history)).release();
    strokes_history.clear();
}

void KVCanvas::loadState(foundation::UserDefaults& store) {
    dropUnreadHistory();
    if (auto nickname = store.stringForKey("UserNickname")) user_nickname = std::move(*nickname);
    if (search_bar != nullptr)
        search_bar->setText(store.stringForKey("SearchNickname").value_or(""));
    if (auto id = store.stringForKey("CanvasID")) canvas_id = std::move(*id);
    if (auto id = store.stringForKey("UserID")) user_id = std::move(*id);
    if (auto secret = store.stringForKey("ClientSecret")) client_secret = std::move(*secret);
    sync_agent.queued_commands.clear();
    if (auto commands = store.arrayForKey("QueuedCommands"))
        sync_agent.queued_commands = std::move(*commands);
    sync_agent.restoreResumePoint(store.stringForKey(kLastEventID).value_or(""));
    layers_store_ = &store;
}

// Item by item from the file: the texts of a large history never sit in memory at once.
bool KVCanvas::readHistoryFrom(const foundation::UserDefaults& store, StrokesHistory& history) {
    return store.forEachInArray("StrokesHistory", [&](std::string_view text) {
        fileStrokeText(history, text, InitServerTime);
    });
}

void KVCanvas::dropUnreadHistory() {
    unread_history_.reset();
    if (display) display->after_next_draw = nullptr;
    foundation::RunLoop::main().cancelTimer(std::exchange(unread_timer_, 0));
}

std::string KVCanvas::fingerprintIfLayersSaved(const foundation::UserDefaults& store) const {
    const std::size_t layerBytes = renderer_.pixelCount() * sizeof(gfx::Pixel);
    if (store.stringSizeForKey(kSavedLayers) != 3 * layerBytes) return {};
    return historyFingerprint();
}

// The saved layers are taken only when they show exactly the history now held at the backing
// scale; otherwise showHistory redraws.
bool KVCanvas::restoreLayers(const foundation::UserDefaults& store,
                             const std::string& fingerprint) {
    saved_layers_shown_ = false;
    saved_fingerprint_.clear();
    saved_store_ = nullptr;
    // Layers saved before they had a scale were drawn at 1.
    if (store.stringForKey(kSavedLayersScale).value_or("1") != std::to_string(backingScale()))
        return false;
    // Read from the store straight into the layers: the picture is never held twice.
    const std::optional<std::size_t> size = store.stringSizeForKey(kSavedLayers);
    const std::optional<std::string> shows = store.stringForKey(kSavedLayersHistory);
    const std::size_t layerBytes = renderer_.pixelCount() * sizeof(gfx::Pixel);
    if (!size || !shows || *size != 3 * layerBytes) return false;
    if (fingerprint.empty() || *shows != fingerprint) return false;
    for (std::size_t l = 0; l < 3; ++l) {
        char* into = reinterpret_cast<char*>(layer_bitmap[l].get());
        if (!store.copyStringForKey(kSavedLayers, l * layerBytes, into, layerBytes)) return false;
    }
    updater_->forget();
    saved_layers_shown_ = true;
    layers_show_history_ = true;
    return true;
}

void KVCanvas::showHistory() {
    if (std::exchange(saved_layers_shown_, false)) {
        showLayers(LayerUpdater::Result{{}, true});
        return;
    }
    redrawStrokes(layerBitmaps());
}

void KVCanvas::restoreStrokes(const std::vector<std::string>& texts) {
    dropUnreadHistory();
    strokes_history = readStrokesHistory(texts, InitServerTime);
    layers_show_history_ = false;
}

void KVCanvas::writeThroughTo(foundation::UserDefaults* store) {
    defaults_store_ = store;
    if (store == nullptr) {
        sync_agent.setQueueChanged(nullptr);
        return;
    }
    sync_agent.setQueueChanged([this] { writeQueue(); });
    store->setObject_forKey(std::string("0"), kCleanExit);
    writeIdentifiers();
}

void KVCanvas::writeIdentifiers() {
    if (defaults_store_ == nullptr) return;
    defaults_store_->setObject_forKey(user_nickname, "UserNickname");
    defaults_store_->setObject_forKey(canvas_id, "CanvasID");
    defaults_store_->setObject_forKey(user_id, "UserID");
    if (!client_secret.empty()) defaults_store_->setObject_forKey(client_secret, "ClientSecret");
    defaults_store_->synchronize();
}

void KVCanvas::writeQueue() {
    if (defaults_store_ == nullptr) return;
    defaults_store_->setObject_forKey(sync_agent.queued_commands, "QueuedCommands");
    defaults_store_->synchronize();
}

// The queue's appends of this canvas are strokes painted here and not yet returned: each one
// missing from the history comes back where the pen release filed it. Its deletes were undone
// here: their strokes leave the history.
void KVCanvas::followQueue() {
    std::map<std::pair<std::string, std::int64_t>, StrokeKey> keyOf;
    for (const auto& [key, s] : strokes_history) keyOf[{s.user_name, s.client_time}] = key;
    for (const std::string& line : sync_agent.queued_commands) {
        const auto parts = protocol::splitCommandLine(line);
        if (!parts || parts->canvas != canvas_id) continue;
        const auto kind = protocol::commandKind(parts->word);
        KVStroke stroke(parts->argument);
        const std::pair<std::string, std::int64_t> who{stroke.user_name, stroke.client_time};
        const auto found = keyOf.find(who);
        if (kind == protocol::CommandKind::Append && found == keyOf.end()) {
            const StrokeKey key(InitServerTime, stroke.client_time);
            strokes_history[key] = std::move(stroke);
            keyOf.emplace(who, key);
        } else if (kind == protocol::CommandKind::Delete && found != keyOf.end()) {
            strokes_history.erase(found->second);
            keyOf.erase(found);
        }
    }
}
