// The state saved between runs: the nickname, the search text, the identifiers and the
// profile's secret, the strokes history, the command queue and where the history ends in the
// canvas's change stream. Everything is saved at an
// orderly end; the queue and the identifiers are also written through as they change, so that
// a crash loses nothing that was not yet sent.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr const char* kCleanExit = "CleanExit";
// The id of the last change-stream event in the saved history, so that the next run's stream
// brings what changed while the app was not running.
constexpr const char* kLastEventID = "LastEventID";

}  // namespace

void KVCanvas::saveDefaults() {
    saveDefaults(foundation::UserDefaults::standardUserDefaults());
}

void KVCanvas::loadDefaults() {
    loadDefaults(foundation::UserDefaults::standardUserDefaults());
}

void KVCanvas::saveDefaults(foundation::UserDefaults& store) {
    store.setObject_forKey(user_nickname, "UserNickname");
    store.setObject_forKey(search_bar != nullptr ? search_bar->text() : std::string(),
                           "SearchNickname");
    store.setObject_forKey(canvas_id, "CanvasID");
    store.setObject_forKey(user_id, "UserID");
    if (!client_secret.empty()) store.setObject_forKey(client_secret, "ClientSecret");
    foundation::UserDefaults::Array history;
    history.reserve(strokes_history.size());
    for (const auto& [key, stroke] : strokes_history) history.push_back(stroke.toString());
    store.setObject_forKey(std::move(history), "StrokesHistory");
    store.setObject_forKey(sync_agent.queued_commands, "QueuedCommands");
    store.setObject_forKey(sync_agent.merged_event_id, kLastEventID);
    store.setObject_forKey(std::string("1"), kCleanExit);
    store.synchronize();
}

void KVCanvas::loadDefaults(foundation::UserDefaults& store) {
    if (auto nickname = store.stringForKey("UserNickname")) user_nickname = std::move(*nickname);
    if (search_bar != nullptr)
        search_bar->setText(store.stringForKey("SearchNickname").value_or(""));
    if (auto id = store.stringForKey("CanvasID")) canvas_id = std::move(*id);
    if (auto id = store.stringForKey("UserID")) user_id = std::move(*id);
    if (auto secret = store.stringForKey("ClientSecret")) client_secret = std::move(*secret);
    restoreStrokes(store.arrayForKey("StrokesHistory").value_or(foundation::UserDefaults::Array()));
    sync_agent.queued_commands.clear();
    if (auto commands = store.arrayForKey("QueuedCommands"))
        sync_agent.queued_commands = std::move(*commands);
    sync_agent.merged_event_id = store.stringForKey(kLastEventID).value_or("");
    sync_agent.read_event_id = sync_agent.merged_event_id;
    // After a crash the saved history is older than the queue, which was written through.
    if (store.stringForKey(kCleanExit) == "0") {
        followQueue();
        if (!canvas_id.empty()) sync_agent.canvas_should_be_refreshed = true;
    }
}

void KVCanvas::restoreStrokes(const std::vector<std::string>& texts) {
    strokes_history = readStrokesHistory(texts, InitServerTime);
}

void KVCanvas::writeThroughTo(foundation::UserDefaults* store) {
    defaults_store_ = store;
    if (store == nullptr) {
        sync_agent.queue_changed = nullptr;
        return;
    }
    sync_agent.queue_changed = [this] { writeQueue(); };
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
