// A stream of server-sent events over the HTTP client: a GET that stays open on the run loop's
// libcurl multi, read as its bytes arrive into events (id, type, data) that go to a delegate
// from the loop. When the stream is refused, fails or ends, it connects again after a back-off
// and sends the id of the last event it saw as "Last-Event-ID", so that the peer goes on right
// after it. The owner keeps the delegate alive for as long as the stream. User-interface thread
// only; no thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/BackoffTimer.h"
#include "platform/foundation/EventStreamReader.h"
#include "platform/foundation/URLConnection.h"

namespace foundation {

class EventStream;

// Told from the run loop. A callback may close() the stream, but not destroy it.
class EventStreamDelegate {
  public:
    // The peer took the stream (a 2xx reply of type text/event-stream); events may follow.
    virtual void eventStreamDidOpen(EventStream&) {}
    virtual void eventStream_didReceiveEvent(EventStream& stream, const StreamEvent& event) = 0;
    // The open stream was lost or ended, or a connection was refused; it connects again by
    // itself after its back-off.
    virtual void eventStreamDidDisconnect(EventStream&) {}

  protected:
    ~EventStreamDelegate() = default;
};

class EventStream final : private URLConnectionDelegate {
  public:
    using Duration = BackoffTimer::Duration;

    // Connects at once. `makeRequest` gives the request for each connection (its URL and the
    // identity it speaks for); the stream makes it a GET with no overall time-out, its own
    // header fields and `idleTimeout`: a stream that brings no byte for that long (the peer
    // sends a comment every 15 s) is taken for lost. `lastEventID`, when not empty, is where
    // the first connection resumes. Reconnects wait `first`, doubling up to `longest`, each
    // wait shortened at random by up to half, and start again from `first` once an event has
    // come through. The cap is low on purpose: a stream that waits long after its peer is back
    // leaves a watcher behind the others for that long.
    EventStream(std::function<URLRequest()> makeRequest, EventStreamDelegate& delegate,
                std::string lastEventID = {}, Duration first = Duration(250),
                Duration longest = Duration(2000), Duration idleTimeout = Duration(45000));
    ~EventStream();

    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Ends the stream for good: no connection, no reconnect, nothing more delivered.
    void close();
    // A reconnect waiting in its back-off goes at once: the owner has heard from the peer.
    void reconnectNow() { backoff_.hurry(); }
    // Connected, and the peer took the stream.
    bool isOpen() const { return open_; }
    bool isClosed() const { return closed_; }
    // The id that a connection made now would resume after ("" for none).
    const std::string& lastEventID() const { return reader_.lastEventID(); }
    // Connections made so far, the first included.
    std::size_t connectionCount() const { return connections_; }

  private:
    void connect();
    // The connection is gone (ended, failed or refused): forget it and schedule the next one.
    void lost();

    void connection_didReceiveResponse(URLConnection& connection, long statusCode) override;
    void connection_didReceiveData(URLConnection& connection, std::string_view data) override;
    void connectionDidFinishLoading(URLConnection& connection, long statusCode) override;
    void connection_didFailWithError(URLConnection& connection, const URLError& error) override;

    std::function<URLRequest()> make_request_;
    EventStreamDelegate& delegate_;
    EventStreamReader reader_;
    Duration idle_timeout_;
    BackoffTimer backoff_;
    std::unique_ptr<URLConnection> connection_;
    bool open_ = false;
    bool closed_ = false;
    std::size_t connections_ = 0;
    std::size_t generation_ = 0;  // grows when a connection is dropped, so a reader can tell
};

}  // namespace foundation
