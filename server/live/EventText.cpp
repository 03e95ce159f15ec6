/*
 * Turns records into Server-Sent Events text and reads the point a client wants to resume from.
 * eventBytes has a record framed through frameRecord, which picks the format by kind, and then
 * skips the events the watcher already has. The view it returns points into the record, so the
 * piece carries the record as its owner. startPoint stands apart from this: it checks the header
 * value or the query and yields a number, nothing or a refusal text.
 */
#include "server/live/EventText.h"

#include <charconv>

#include "Classes/Protocol.h"

namespace kvserver::live {

namespace {

// A sequence number as a client writes it: decimal digits alone, at most what a number of the
// schema holds.
std::optional<std::int64_t> sequenceNumber(std::string_view text) {
    std::int64_t value = 0;
    // from_chars would accept a minus sign by itself.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so "12a" is caught by comparing
    // `end`; a number too large for 64 bits is caught by `ec`.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The events of a record, with nothing cut off.
EventBatch frameRecord(const ChangeRecord& record) {
    switch (record.kind()) {
        case ChangeRecord::Kind::Changes:
            return formatChanges(record.canvas(), record.changes());
        case ChangeRecord::Kind::Watchers:
            return EventBatch{watchersEvent(record.watchers()), {}};
        case ChangeRecord::Kind::Presence:
            return EventBatch{namedEvent(protocol::kPresenceEvent, record.data()), {}};
        case ChangeRecord::Kind::Preview:
            return EventBatch{namedEvent(protocol::kPreviewEvent, record.data()), {}};
        case ChangeRecord::Kind::KeepAlive:
            return EventBatch{std::string(kKeepAlive), {}};
    }
    return {};
}

}  // namespace

Piece eventBytes(const Handout& handout) {
    const ChangeRecord& record = *handout.record;
    const EventBatch& framed = record.framed(Transport::Sse, frameRecord);
    // Only changes are numbered, so only they are cut where a watcher's own start lies.
    const std::size_t from =
        record.kind() == ChangeRecord::Kind::Changes ? framed.offsetAfter(handout.after) : 0;
    // For a watcher that has every change, `from` equals the size and the view is empty, which
    // substr allows.
    return Piece{handout.record, std::string_view(framed.bytes).substr(from)};
}

EventBatch formatChanges(std::string_view canvas, const std::vector<StoredChange>& changes) {
    EventBatch out;
    out.starts.reserve(changes.size());
    for (const StoredChange& change : changes) {
        // Noted before the event is appended, so the offset is that of its "id: ". If the first
        // event takes 50 bytes, the second starts at 50. offsetAfter searches these pairs, so the
        // changes must come in ascending order.
        out.starts.emplace_back(change.seq, out.bytes.size());
        out.bytes += "id: ";
        out.bytes += std::to_string(change.seq);
        out.bytes += "\ndata: ";
        // The reply line ends in "\n"; one more ends the event.
        if (change.deleted)
            protocol::appendDeleteReply(out.bytes, canvas, change.stored);
        else
            protocol::appendStrokeReply(out.bytes, canvas, change.stored);
        out.bytes += '\n';
    }
    return out;
}

std::string namedEvent(std::string_view type, std::string_view data) {
    std::string event;
    // The fixed text takes 16 bytes: 7 for "event: ", 7 for the line end and "data: ", 2 for the
    // closing line ends.
    event.reserve(type.size() + data.size() + 16);
    event += "event: ";
    event += type;
    event += "\ndata: ";
    event += data;
    event += "\n\n";
    return event;
}

std::string watchersEvent(std::size_t count) {
    return namedEvent(protocol::kWatchersEvent, std::to_string(count));
}

std::string streamHead(unsigned http_version) {
    return std::string(http_version == 10 ? "HTTP/1.0" : "HTTP/1.1") +
           " 200 OK\r\n"
           "Content-Type: text/event-stream\r\n"
           "Cache-Control: no-cache\r\n"
           "X-Accel-Buffering: no\r\n"
           "Connection: close\r\n"
           "\r\n";
}

// A non-empty Last-Event-ID decides alone: the query is not read, and a malformed value is refused
// rather than replaced by `since`.
StartPoint startPoint(std::string_view last_event_id, std::string_view query) {
    if (!last_event_id.empty()) {
        if (auto n = sequenceNumber(last_event_id)) return std::optional<std::int64_t>(*n);
        return std::string("Last-Event-ID is not a sequence number");
    }
    std::optional<std::int64_t> since;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (!pair.starts_with("since=")) continue;  // other parameters are not ours to judge
        // A later `since` overwrites an earlier one: "a=1&since=4&since=9" gives 9. A malformed or
        // empty one refuses the request, even after a good one.
        since = sequenceNumber(pair.substr(6));
        if (!since) return std::string("since is not a sequence number");
    }
    return since;
}

}  // namespace kvserver::live
