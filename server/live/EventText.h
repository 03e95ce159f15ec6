// The bytes of a canvas's change stream (Server-Sent Events) and the reading of where a client
// asks it to start. Free of sockets and storage, so that both are tested as tables; the hub
// and the streams call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/storage/Storage.h"

namespace kvserver::live {

// Events of consecutive changes in one string, and where each begins, so that a watcher that
// has some of them already is sent the rest without a copy.
struct EventBatch {
    std::string bytes;
    std::vector<std::pair<std::int64_t, std::size_t>> starts;  // (sequence number, offset)

    std::int64_t last() const { return starts.empty() ? 0 : starts.back().first; }
    // The offset of the first event after `seq`; bytes.size() when there is none.
    std::size_t offsetAfter(std::int64_t seq) const;
};

// "id: <seq>\ndata: <the change as a reply line>\n\n" for each change: an append as
// "<canvas>: append: <stored>", a delete as "<canvas>: delete: <stored without points>".
EventBatch formatChanges(std::string_view canvas, const std::vector<StoredChange>& changes);

// "event: watchers\ndata: <count>\n\n": it carries no id, so a client's resume point stays.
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
