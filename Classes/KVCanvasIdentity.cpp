// The user and canvas identifiers (the nickname, "@" and the GMT time to the millisecond), the
// switch of nickname and canvas, and who the canvas's requests speak for.
#include <random>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "platform/foundation/Clock.h"

namespace {

std::string composeID(const std::string& nickname) {
    const double now = foundation::Clock::current().secondsSince1970();
    return nickname + "@" + foundation::formatGMT(now, "yyyyMMddHHmmssSSS");
}

// 32 random bytes as hexadecimal, from the system's source of randomness.
std::string makeSecret() {
    std::random_device source;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string secret;
    for (int i = 0; i < 32; ++i) {
        const unsigned byte = source() & 0xFFu;
        secret += kHex[byte >> 4];
        secret += kHex[byte & 0xFu];
    }
    return secret;
}

}  // namespace

// Every identifier made or changed here is written through, so that a crash keeps it.
std::string KVCanvas::userID() {
    if (user_id.empty()) {
        user_id = composeID(user_nickname);
        writeIdentifiers();
    }
    return user_id;
}

// A canvas composed here is new: its stream starts before its first change.
std::string KVCanvas::canvasID() {
    if (canvas_id.empty()) {
        canvas_id = composeID(user_nickname);
        writeIdentifiers();
        sync_agent.watch(canvas_id, "0");
    }
    return canvas_id;
}

void KVCanvas::setNickname(std::string nickname) {
    if (nickname == user_nickname) return;
    user_nickname = std::move(nickname);
    user_id.clear();
    writeIdentifiers();
}

// What is waiting for the old canvas is dropped with it (its queued commands still go to
// their own canvas), and its stream closes; the fetch opens the new one. A fetch that fails leaves
// the new canvas empty and asks for a reload, which the agent tries again until the server answers.
void KVCanvas::setCanvasID(std::string canvasID) {
    canvas_id = std::move(canvasID);
    user_id.clear();
    writeIdentifiers();
    strokes_history.clear();
    sync_agent.leaveCanvas();
    if (!sync_agent.reload_strokes()) sync_agent.canvas_should_be_refreshed = true;
    redrawStrokes(layerBitmaps());
    setInfoLabel();
}

foundation::ClientIdentity KVCanvas::clientIdentity() {
    if (client_secret.empty()) {
        client_secret = makeSecret();
        writeIdentifiers();
    }
    return foundation::ClientIdentity{userID(), client_secret, std::string(protocol::kUserHeader)};
}
