// The bytes of a canvas's change stream (Server-Sent Events) and the reading of where a client
// asks it to start. Free of sockets and storage, so that both are tested as tables; the SSE
// streams call it to frame what the hub hands them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/live/ChangeRecord.h"
#include "server/storage/Storage.h"

namespace kvserver::live {

// Bytes that a stream writes after those it was given before; `owner` keeps them alive (null
// for bytes that live forever).
struct Piece {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
};

// A handout as the events of a stream: its record is framed once, by whoever asks first, and
// each watcher is given its part of those bytes.
Piece eventBytes(const Handout& handout);

// "id: <seq>\ndata: <the change as a reply line>\n\n" for each change: an append as
// "<canvas>: append: <stored>", a delete as "<canvas>: delete: <stored without points>".
EventBatch formatChanges(std::string_view canvas, const std::vector<StoredChange>& changes);

// "event: <type>\ndata: <data>\n\n", for the events that carry no id (watcher counts, presence,
// previews), so that a client's resume point stays. `data` is one line.
std::string namedEvent(std::string_view type, std::string_view data);
// "event: watchers\ndata: <count>\n\n".
std::string watchersEvent(std::size_t count);

// A comment line that keeps an idle stream open through proxies.
inline constexpr std::string_view kKeepAlive = ":\n\n";

// The reply head of a stream. The body runs until the connection closes; no proxy may hold
// it back.
std::string streamHead(unsigned http_version);

// Where a stream starts: after the number a client gives in Last-Event-ID (what a reconnecting
// client sends) or else in `?since=N`; nullopt for neither, meaning the canvas's current number.
// A refusal is a message for a 400.
using StartPoint = std::variant<std::optional<std::int64_t>, std::string>;
StartPoint startPoint(std::string_view last_event_id, std::string_view query);

}  // namespace kvserver::live
