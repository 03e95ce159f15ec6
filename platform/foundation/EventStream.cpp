#include "platform/foundation/EventStream.h"

#include <algorithm>
#include <utility>

namespace foundation {

namespace {

bool isEventStream(const std::optional<std::string>& type) {
    if (!type) return false;
    const std::string_view t = *type;
    constexpr std::string_view kType = "text/event-stream";
    if (t.size() < kType.size()) return false;
    for (std::size_t i = 0; i < kType.size(); ++i) {
        const char c = t[i] >= 'A' && t[i] <= 'Z' ? char(t[i] - 'A' + 'a') : t[i];
        if (c != kType[i]) return false;
    }
    return t.size() == kType.size() || t[kType.size()] == ';' || t[kType.size()] == ' ';
}

std::optional<EventStream::Duration> retryWait(std::string_view value) {
    if (value.empty() || value.size() > 9) return std::nullopt;
    long long ms = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    return EventStream::Duration(ms);
}

}  // namespace

EventStream::EventStream(std::function<URLRequest()> makeRequest, EventStreamDelegate& delegate,
                         std::string lastEventID, Duration first, Duration longest,
                         Duration idleTimeout)
    : make_request_(std::move(makeRequest)),
      delegate_(delegate),
      last_id_(std::move(lastEventID)),
      idle_timeout_(idleTimeout),
      backoff_(first, longest) {
    connect();
}

EventStream::~EventStream() {
    close();
}

void EventStream::close() {
    closed_ = true;
    open_ = false;
    ++generation_;
    connection_.reset();
    backoff_.succeeded();
}

void EventStream::connect() {
    if (closed_) return;
    URLRequest request = make_request_();
    request.setHTTPMethod("GET");
    request.setHTTPBody({});
    request.setTimeoutInterval(0.0);
    request.idleTimeout = std::chrono::duration<double>(idle_timeout_).count();
    request.openEnded = true;
    request.headerFields.push_back("Accept: text/event-stream");
    request.headerFields.push_back("Cache-Control: no-cache");
    if (!last_id_.empty()) request.headerFields.push_back("Last-Event-ID: " + last_id_);
    buffer_.clear();
    skip_newline_ = false;
    event_id_ = last_id_;
    resetEvent();
    ++connections_;
    URLConnectionDelegate& self = *this;
    connection_ = std::make_unique<URLConnection>(request, self);
}

void EventStream::lost() {
    open_ = false;
    ++generation_;
    connection_.reset();
    buffer_.clear();
    resetEvent();
    backoff_.failed([this] { connect(); }, asked_wait_);
    delegate_.eventStreamDidDisconnect(*this);
}

void EventStream::connection_didReceiveResponse(URLConnection& connection, long statusCode) {
    // Anything but an event stream (an error page, a proxy's login form) is refused: its body
    // must not be read as events.
    if (statusCode < 200 || statusCode >= 300 ||
        !isEventStream(connection.responseHeader("Content-Type"))) {
        lost();
        return;
    }
    open_ = true;
    delegate_.eventStreamDidOpen(*this);
}

void EventStream::connection_didReceiveData(URLConnection&, std::string_view data) {
    if (!open_) return;
    buffer_.append(data);
    if (!readLines()) return;
    if (buffer_.size() > kLongestLine || event_data_.size() > kLongestLine) lost();
}

void EventStream::connectionDidFinishLoading(URLConnection&, long) {
    lost();
}

void EventStream::connection_didFailWithError(URLConnection&, const URLError&) {
    lost();
}

// Lines end in "\r\n", "\n" or "\r". What follows the last line end waits for more bytes.
bool EventStream::readLines() {
    std::size_t start = 0;
    if (skip_newline_ && !buffer_.empty()) {
        if (buffer_[0] == '\n') start = 1;
        skip_newline_ = false;
    }
    const std::string bytes = std::move(buffer_);
    buffer_.clear();
    for (;;) {
        const std::size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        std::size_t next = end + 1;
        if (bytes[end] == '\r') {
            if (next < bytes.size()) {
                if (bytes[next] == '\n') ++next;
            } else {
                skip_newline_ = true;
            }
        }
        if (!readLine(std::string_view(bytes).substr(start, end - start))) return false;
        start = next;
    }
    buffer_.assign(bytes, std::min(start, bytes.size()), std::string::npos);
    return true;
}

bool EventStream::readLine(std::string_view line) {
    if (line.empty()) {
        // The end of an event: its id counts even when it carries no data.
        last_id_ = event_id_;
        if (!event_has_data_) {
            resetEvent();
            return true;
        }
        StreamEvent event;
        event.id = last_id_;
        event.type = event_type_.empty() ? "message" : event_type_;
        event.data = std::move(event_data_);
        resetEvent();
        backoff_.succeeded();
        const std::size_t generation = generation_;
        delegate_.eventStream_didReceiveEvent(*this, event);
        return generation == generation_;
    }
    if (line.front() == ':') return true;  // a comment: the peer keeping the stream alive
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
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
        if (const auto wait = retryWait(value)) asked_wait_ = wait;
    }
    return true;
}

void EventStream::resetEvent() {
    event_type_.clear();
    event_data_.clear();
    event_has_data_ = false;
}

}  // namespace foundation
