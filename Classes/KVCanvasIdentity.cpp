// The user and canvas identifiers: the nickname, "@" and the GMT time to the millisecond.
#include "Classes/KVCanvas.h"
#include "platform/foundation/Clock.h"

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
