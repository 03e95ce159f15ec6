// The reader of a server-sent event stream: bytes in, as they arrive and cut anywhere, whole
// events out. Lines end in "\r\n", "\n" or "\r"; "field: value" lines make up an event, a blank
// line ends it, a line beginning with ":" is a comment. Knows no network (EventStream feeds it;
// the fuzz target too). A plain value; one per connection, reset when it is made again.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

struct StreamEvent {
    std::string id;    // the last event id the stream has seen, this event's own if it had one
    std::string type;  // "message" when the event names none
    std::string data;  // its data lines, joined by "\n"
};

class EventStreamReader {
  public:
    // The longest line or event taken; a peer that sends a longer one is not followed further.
    static constexpr std::size_t kLongest = std::size_t(64) << 20;

    explicit EventStreamReader(std::string lastEventID = {}) : last_id_(std::move(lastEventID)) {}

    enum class Result {
        Read,     // every whole line is read; the rest waits for more bytes
        Stopped,  // onEvent returned false: the rest is dropped
        TooLong,  // a line or an event grew past kLongest
    };
    // Reads the bytes after those given before, calling onEvent for each event that ends in them.
    Result read(std::string_view bytes, const std::function<bool(const StreamEvent&)>& onEvent);
    // A new connection: what was under way is dropped; the last id stays, to resume after it.
    void reset();

    // The id that a new connection resumes after ("" for none).
    const std::string& lastEventID() const { return last_id_; }
    // The wait before connecting again that the peer asked for ("retry:"), if it did.
    std::optional<long long> retryMilliseconds() const { return retry_ms_; }

  private:
    // One line, without its end; false when onEvent asked to stop.
    bool readLine(std::string_view line, const std::function<bool(const StreamEvent&)>& onEvent);
    void resetEvent();

    std::string last_id_;
    std::optional<long long> retry_ms_;
    std::string buffer_;         // bytes of the line under way
    std::size_t scanned_ = 0;    // of which these hold no line end
    bool skip_newline_ = false;  // the last line ended in "\r": a "\n" right after belongs to it
    std::string event_id_;       // the id of the event under way
    std::string event_type_;
    std::string event_data_;
    bool event_has_data_ = false;
    bool started_ = false;  // past the first bytes, where a byte order mark may stand
};

}  // namespace foundation
