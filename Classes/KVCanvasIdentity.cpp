// The user and canvas identifiers ("<nickname>@" and 17 digits: random for a user, the GMT time to
// the millisecond for a canvas), the switch of nickname and canvas, the fresh user id that takes
// the place of one the server says is taken, and who the canvas's requests speak for.
#include <cstdint>
#include <mutex>
#include <random>
#include <string_view>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "platform/foundation/Clock.h"

namespace {

// `length` characters of `alphabet`, each drawn alike from the system's source of randomness.
std::string randomText(std::string_view alphabet, int length) {
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (int i = 0; i < length; ++i) text += alphabet[pick(source)];
    return text;
}

// A canvas id tells when the canvas was made, and sorts with its peers by it.
std::string composeCanvasID(const std::string& nickname) {
    const double now = foundation::Clock::current().secondsSince1970();
    return nickname + "@" + foundation::formatGMT(now, "yyyyMMddHHmmssSSS");
}

// A user id has random digits where a canvas id has the time: the server binds an id to the
// first secret that names it, and an id that could be told from the time could be bound by
// someone else before its user's first request.
std::string composeUserID(std::string_view nickname) {
    return std::string(nickname) + "@" + randomText("0123456789", 17);
}

// 32 random bytes as hexadecimal.
std::string makeSecret() {
    return randomText("0123456789abcdef", 64);
}

}  // namespace

// Every identifier made or changed here is written through, so that a crash keeps it.
std::string KVCanvas::userID() {
    if (user_id.empty()) {
        user_id = composeUserID(user_nickname);
        writeIdentifiers();
    }
    return user_id;
}

// A canvas composed here is new: its stream starts before its first change.
std::string KVCanvas::canvasID() {
    if (canvas_id.empty()) {
        canvas_id = composeCanvasID(user_nickname);
        writeIdentifiers();
        sync_agent.watch(canvas_id, "0");
    }
    return canvas_id;
}

std::string KVCanvas::newCanvasID(const std::string& nickname) {
    return composeCanvasID(nickname);
}

void KVCanvas::setNickname(std::string nickname) {
    if (nickname == user_nickname) return;
    user_nickname = std::move(nickname);
    user_id.clear();
    writeIdentifiers();
}

// The nickname stays what it was in the taken id (a command queued for an earlier canvas may
// carry an earlier one). When the taken id is the one in use, the strokes painted here and not
// returned yet are re-filed under the fresh one, as their resent appends will be.
std::string KVCanvas::replaceTakenUserID(const std::string& taken) {
    readSavedHistory();
    const std::size_t at = taken.rfind('@');
    const std::string fresh =
        composeUserID(at == std::string::npos ? std::string_view(user_nickname)
                                              : std::string_view(taken).substr(0, at));
    if (taken != user_id) return fresh;
    user_id = fresh;
    writeIdentifiers();
    for (auto entry = strokes_history.lower_bound(StrokeKey(InitServerTime, INT64_MIN));
         entry != strokes_history.end() && entry->first.first == InitServerTime; ++entry) {
        if (entry->second.user_name == taken) entry->second.user_name = fresh;
    }
    return fresh;
}

// The new canvas's own user id names the fetch. What is waiting for the old canvas is dropped
// with it (its queued commands still go to their own canvas), and its stream closes. A canvas
// composed here opens even when the server cannot be reached, since nobody can have painted on
// it yet: it starts empty and its reload is tried again until the server answers.
void KVCanvas::setCanvasID(std::string canvasID, std::function<void(bool)> done) {
    const bool composed = canvasID.empty();
    const std::string id = composed ? composeCanvasID(user_nickname) : std::move(canvasID);
    const std::string user = composeUserID(user_nickname);
    sync_agent.fetch(
        protocol::getStrokesCommand(id),
        [this, done = std::move(done), composed, id, user](StrokeSyncAgent::Fetched* answer) {
            if (answer != nullptr) {
                openFetched(*answer);
            } else if (composed) {
                StrokeSyncAgent::Fetched empty;
                empty.canvasID = id;
                empty.user_id = user;
                openFetched(empty);
                sync_agent.canvas_should_be_refreshed = true;
            }
            if (done) done(answer != nullptr || composed);
        },
        user);
}

// The fetched strokes are merged here and now, in the same step as the switch, so that nothing
// is painted on the canvas left behind and the picture is drawn once.
void KVCanvas::openFetched(StrokeSyncAgent::Fetched& answer) {
    dropUnreadHistory();
    canvas_id = answer.canvasID;
    user_id = answer.user_id;
    opening_picture_.clear();
    writeIdentifiers();
    const std::lock_guard<std::recursive_mutex> hold(sync_agent.delegate->lock);
    strokes_history.clear();
    sync_agent.leaveCanvas();
    sync_agent.watch(canvas_id, answer.seq);
    for (KVStroke& s : answer.strokes) sync_agent.returned_strokes.push_back(std::move(s));
    answer.strokes.clear();
    redraw_after_reload_ = true;
    layers_show_history_ = false;
    mergeReturnedStrokes();
    setInfoLabel();
}

foundation::ClientIdentity KVCanvas::clientIdentity() {
    if (client_secret.empty()) {
        client_secret = makeSecret();
        writeIdentifiers();
    }
    return foundation::ClientIdentity{userID(), client_secret, std::string(protocol::kUserHeader)};
}
