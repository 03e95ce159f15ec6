/*
 * Keeps one streaming GET alive and passes its events to the delegate. connect() builds a request
 * and a connection; the replies reach the callbacks, which feed the reader. A refusal, an error,
 * an overlong event and a normal end all go through lost(), which has the back-off timer call
 * connect() again. The reader outlives the connections, so the last event id and the peer's retry
 * time carry over. close() stops this cycle for good.
 */
#include "platform/foundation/EventStream.h"

#include <algorithm>
#include <utility>

namespace foundation {

namespace {

// Compares without regard to ASCII case and lets parameters follow: "Text/Event-Stream;
// charset=utf-8" passes, "text/event-streams" does not.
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

constexpr double kJitter = 0.5;

}  // namespace

EventStream::EventStream(std::function<URLRequest()> makeRequest, EventStreamDelegate& delegate,
                         std::string lastEventID, Duration first, Duration longest,
                         Duration idleTimeout)
    : make_request_(std::move(makeRequest)),
      delegate_(delegate),
      reader_(std::move(lastEventID)),
      idle_timeout_(idleTimeout),
      backoff_(first, longest, kJitter) {
    connect();
}

EventStream::~EventStream() {
    close();
}

void EventStream::close() {
    closed_ = true;
    open_ = false;
    // Tells a read() under way, when a delegate closes the stream from inside an event, to deliver
    // nothing more.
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
    if (!reader_.lastEventID().empty())
        request.headerFields.push_back("Last-Event-ID: " + reader_.lastEventID());
    reader_.reset();
    ++connections_;
    // The delegate base is private, so the conversion has to happen here; make_unique could not do
    // it.
    URLConnectionDelegate& self = *this;
    connection_ = std::make_unique<URLConnection>(request, self);
}

void EventStream::lost() {
    open_ = false;
    ++generation_;
    connection_.reset();
    reader_.reset();
    std::optional<Duration> asked;
    // reset() keeps the retry time, so once the peer has sent one, each later loss waits exactly
    // that long, without jitter and even beyond `longest`.
    if (const auto ms = reader_.retryMilliseconds()) asked = Duration(*ms);
    // Scheduled before the delegate is told, so that a close() in its callback cancels this retry
    // too.
    backoff_.failed([this] { connect(); }, asked);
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

// Events go out one at a time; one whose delegate closes the stream is the last.
void EventStream::connection_didReceiveData(URLConnection&, std::string_view data) {
    if (!open_) return;
    const std::size_t generation = generation_;
    const auto result = reader_.read(data, [&](const StreamEvent& event) {
        // Only an event resets the back-off. A peer that accepts connections but drops them before
        // any event still meets growing waits.
        backoff_.succeeded();
        delegate_.eventStream_didReceiveEvent(*this, event);
        return generation == generation_;
    });
    if (result == EventStreamReader::Result::TooLong) lost();
}

void EventStream::connectionDidFinishLoading(URLConnection&, long) {
    lost();
}

void EventStream::connection_didFailWithError(URLConnection&, const URLError&) {
    lost();
}

}  // namespace foundation
