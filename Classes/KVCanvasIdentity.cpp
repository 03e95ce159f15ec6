// The user and canvas identifiers (the nickname, "@" and the GMT time to the millisecond), the
// switch of nickname and canvas, and the state saved between runs.
#include "Classes/KVCanvas.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"

namespace {

std::string composeID(const std::string& nickname) {
    const double now = foundation::Clock::current().secondsSince1970();
    return nickname + "@" + foundation::formatGMT(now, "yyyyMMddHHmmssSSS");
}

}  // namespace

std::string KVCanvas::userID() {
    if (user_id.empty()) user_id = composeID(user_nickname);
    return user_id;
}

std::string KVCanvas::canvasID() {
    if (canvas_id.empty()) canvas_id = composeID(user_nickname);
    return canvas_id;
}

void KVCanvas::setNickname(std::string nickname) {
    if (nickname == user_nickname) return;
    user_nickname = std::move(nickname);
    user_id.clear();
}

void KVCanvas::setCanvasID(std::string canvasID) {
    canvas_id = std::move(canvasID);
    user_id.clear();
    strokes_history.clear();
    sync_agent.get_strokes_sync();
    redrawStrokes(layerBitmaps());
    setInfoLabel();
}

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
    foundation::UserDefaults::Array history;
    history.reserve(strokes_history.size());
    for (const auto& [key, stroke] : strokes_history) history.push_back(stroke.toString());
    store.setObject_forKey(std::move(history), "StrokesHistory");
    store.setObject_forKey(sync_agent.queued_commands, "QueuedCommands");
    store.synchronize();
}

void KVCanvas::loadDefaults(foundation::UserDefaults& store) {
    if (auto nickname = store.stringForKey("UserNickname")) user_nickname = std::move(*nickname);
    if (search_bar != nullptr)
        search_bar->setText(store.stringForKey("SearchNickname").value_or(""));
    if (auto id = store.stringForKey("CanvasID")) canvas_id = std::move(*id);
    restoreStrokes(store.arrayForKey("StrokesHistory").value_or(foundation::UserDefaults::Array()));
    sync_agent.queued_commands.clear();
    if (auto commands = store.arrayForKey("QueuedCommands"))
        sync_agent.queued_commands = std::move(*commands);
}

void KVCanvas::restoreStrokes(const std::vector<std::string>& texts) {
    strokes_history = readStrokesHistory(texts, InitServerTime);
}
