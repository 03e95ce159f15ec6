// Stroke texts and command lines for the server's end-to-end tests, and what they wait for on a
// change stream; the lines are the protocol module's own, so that the tests send exactly what the
// app sends.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Classes/KVStroke.h"
#include "Classes/Protocol.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

using protocol::appendCommand;
using protocol::deleteCommand;
using protocol::getStrokesCommand;
using protocol::searchCanvasListCommand;

inline KVStroke makeStroke(const std::string& user, std::int64_t client_time, int x = 10) {
    KVStroke s;
    s.user_name = user;
    s.client_time = client_time;
    s.points_x = {x, x + 1, x + 3};
    s.points_y = {20, 22, 25};
    return s;
}

// The reply to `command` sent on a connection of its own as `user`, with `secret` ("" for none).
inline HttpReply postAs(unsigned short port, const std::string& user, const std::string& secret,
                        const std::string& command) {
    HttpClient client(port);
    client.identify(user, secret);
    return client.post(command);
}

// "user/client_time" of every append line of a reply, in order; "delete" for a delete line;
// any other line as it stands.
inline std::vector<std::string> replyKeys(const std::string& body) {
    std::vector<std::string> out;
    for (const std::string& line : lines(body)) {
        switch (protocol::readReplyLine(line)) {
            case protocol::ReplyLine::Stroke: {
                const KVStroke s(line);
                out.push_back(s.user_name + "/" + std::to_string(s.client_time));
                break;
            }
            case protocol::ReplyLine::Reload:
                out.push_back("delete");
                break;
            case protocol::ReplyLine::CanvasId:
            case protocol::ReplyLine::Nothing:
                out.push_back(line);
                break;
        }
    }
    return out;
}

// The target of a canvas's previews, as the app posts them.
inline std::string previewTarget(const std::string& canvas) {
    std::string target = "/";
    target += protocol::previewPath(canvas);
    return target;
}

// Whether an event of `type` with exactly `data` comes within `timeout`, others passed over.
inline bool eventComes(EventStreamClient& stream, const std::string& type, const std::string& data,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::optional<StreamEvent> e =
            stream.next(type, std::max(left, std::chrono::milliseconds(0)));
        if (!e) return false;
        if (e->data == data) return true;
    }
}

inline bool presenceComes(EventStreamClient& stream, const std::string& data) {
    return eventComes(stream, std::string(protocol::kPresenceEvent), data);
}

}  // namespace kvtest
