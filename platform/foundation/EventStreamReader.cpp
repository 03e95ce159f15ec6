/*
 * Cuts a byte stream into lines and gathers their fields into events. read() appends to a buffer,
 * hands each finished line to readLine() and keeps the unfinished tail for the next call.
 * readLine() fills the event under way and, at a blank line, passes it to onEvent. After TooLong
 * the buffer may still hold lines already read, so reset() must come before more bytes.
 */
#include "platform/foundation/EventStreamReader.h"

#include <algorithm>
#include <utility>

namespace foundation {

namespace {

// Takes plain digits only, at most nine, so the sum cannot overflow; "", "+5" and "1.5" give
// nothing.
std::optional<long long> milliseconds(std::string_view value) {
    if (value.empty() || value.size() > 9) return std::nullopt;
    long long ms = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    return ms;
}

}  // namespace

void EventStreamReader::reset() {
    buffer_.clear();
    scanned_ = 0;
    skip_newline_ = false;
    started_ = false;
    // An id whose event never reached its blank line is forgotten, so resuming does not skip that
    // event.
    event_id_ = last_id_;
    resetEvent();
}

void EventStreamReader::resetEvent() {
    event_type_.clear();
    event_data_.clear();
    event_has_data_ = false;
}

EventStreamReader::Result EventStreamReader::read(
    std::string_view bytes, const std::function<bool(const StreamEvent&)>& onEvent) {
    if (!started_) {
        // Without this, a first event that has no id would replace the id given to the constructor
        // with "".
        event_id_ = last_id_;
        buffer_.append(bytes);
        constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
        // While the bytes so far could still begin a mark, such as a lone EF, nothing is decided
        // and they stay buffered.
        if (buffer_.size() < kByteOrderMark.size() &&
            kByteOrderMark.substr(0, buffer_.size()) == buffer_)
            return Result::Read;
        if (buffer_.rfind(kByteOrderMark, 0) == 0) buffer_.erase(0, kByteOrderMark.size());
        started_ = true;
    } else {
        buffer_.append(bytes);
    }
    // Only the bytes not scanned before are searched for a line end, and the lines read are
    // dropped once per call, so that a long line arriving in many pieces costs its length.
    std::size_t start = 0;
    if (skip_newline_ && !buffer_.empty()) {
        if (buffer_[0] == '\n') start = 1;
        skip_newline_ = false;
    }
    std::size_t from = std::max(start, scanned_);
    for (;;) {
        const std::size_t end = buffer_.find_first_of("\r\n", from);
        if (end == std::string::npos) break;
        std::size_t next = end + 1;
        if (buffer_[end] == '\r') {
            if (next < buffer_.size()) {
                if (buffer_[next] == '\n') ++next;
            } else {
                // The "\n" may come with the next call; read as a line of its own, it would be a
                // blank line and end the event early.
                skip_newline_ = true;
            }
        }
        if (!readLine(std::string_view(buffer_).substr(start, end - start), onEvent)) {
            buffer_.clear();
            scanned_ = 0;
            return Result::Stopped;
        }
        // Data lines leave the buffer, so many short ones would escape the check on its size
        // below.
        if (event_data_.size() > kLongest) return Result::TooLong;
        start = from = next;
    }
    buffer_.erase(0, std::min(start, buffer_.size()));
    // With "dat" left over, the next search starts at index 3.
    scanned_ = buffer_.size();
    return buffer_.size() > kLongest ? Result::TooLong : Result::Read;
}

bool EventStreamReader::readLine(std::string_view line,
                                 const std::function<bool(const StreamEvent&)>& onEvent) {
    if (line.empty()) {
        // The end of an event: its id counts even when it carries no data.
        last_id_ = event_id_;
        if (!event_has_data_) {
            resetEvent();
            return true;
        }
        StreamEvent event;
        event.id = last_id_;
        event.type = event_type_.empty() ? "message" : std::move(event_type_);
        event.data = std::move(event_data_);
        // Cleared before the callback, since the moved-from strings hold no dependable value.
        resetEvent();
        return onEvent(event);
    }
    if (line.front() == ':') return true;  // a comment: the peer keeping the stream alive
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    // A line without a colon is a field name with an empty value, so a bare "data" adds an empty
    // line.
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        if (event_has_data_) event_data_ += '\n';
        event_data_.append(value);
        event_has_data_ = true;
    } else if (field == "event") {
        event_type_ = std::string(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) event_id_ = std::string(value);
    } else if (field == "retry") {
        // Takes effect at once, without waiting for the blank line; a malformed value leaves the
        // earlier one in force.
        if (const auto ms = milliseconds(value)) retry_ms_ = ms;
    }
    return true;
}

}  // namespace foundation
