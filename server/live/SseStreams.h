// The change streams' transport over Server-Sent Events: GET /canvas/<canvas id>/events. The
// HTTP server checks the request here (admit), then hands its connection over (open); from then
// on the stream is a plain socket of its I/O thread that frames the hub's records as events and
// writes them in order from its queue, without the read and idle time-outs of commands (the
// hub's keep-alives keep it open). A stream whose queue holds more than the backlog bound (each
// queued event counted with the whole record it keeps alive, the changes as read beside their
// framing), or whose writes stall, is closed: its client resumes from its last id. Streams take
// connection places, but never the last ones: commands always find room. Previews are what a
// stream gives up first: one that finds more than kPreviewQueueBytes unwritten ahead of it is
// passed over. A request that names its user with its secret is listed in the canvas's
// presence once the id is found to be the caller's; the stream is served the same either way.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "server/live/ChangeHub.h"
#include "server/service/Service.h"

namespace kvserver::live {

class SseStream;

class SseStreams {
  public:
    // Whether a stream's caller is the user it names (Service::vouch); empty: nobody is listed.
    using Vouch = std::function<void(const Caller&, std::function<void(std::optional<bool>)>)>;
    // `max_streams` open at once; `max_backlog` bytes kept by one stream's unwritten events.
    SseStreams(ChangeHub& hub, std::size_t max_streams, std::size_t max_backlog, Vouch vouch = {});

    // Unwritten bytes beyond which a stream passes over previews.
    static constexpr std::size_t kPreviewQueueBytes = 32 * 1024;
    ~SseStreams();
    SseStreams(const SseStreams&) = delete;
    SseStreams& operator=(const SseStreams&) = delete;

    // How many of `max_connections` streams may take: all but a tenth (at least one), which
    // stay for commands.
    static std::size_t streamsFor(std::size_t max_connections);

    // One stream's place, taken by admit and given back when the stream ends.
    class Place {
      public:
        Place() = default;
        explicit Place(SseStreams* owner) : owner_(owner) {}
        Place(Place&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Place& operator=(Place&& other) noexcept;
        ~Place();

      private:
        SseStreams* owner_ = nullptr;
    };
    struct Admitted {
        std::string canvas;
        std::optional<std::int64_t> after;
        Place place;
        Caller caller;
    };
    // Checks a request for a canvas's events: the canvas id, Last-Event-ID or ?since=N, and a
    // free place. A refusal is the reply to send instead (400, 404, 503). `caller`: who the
    // request says it comes from, for the canvas's presence.
    std::variant<Admitted, Reply> admit(std::string canvas, std::string_view query,
                                        std::string_view last_event_id, Caller caller = {});

    // Takes over the connection, on the I/O thread it belongs to; `closed` runs once the stream
    // has ended and its socket is closed.
    void open(Admitted admitted, boost::asio::ip::tcp::socket socket, unsigned http_version,
              std::function<void()> closed);

    // Closes every stream (the server is stopping); new ones close at once. With a `retry`,
    // each stream is first told to reconnect after about that long (spread over up to twice
    // it, so that the clients do not come back at one instant), and closes once that is sent.
    void stop(std::chrono::milliseconds retry = {});

  private:
    friend class SseStream;
    void forget(SseStream* stream);

    ChangeHub& hub_;
    const std::size_t max_streams_;
    const std::size_t max_backlog_;
    const Vouch vouch_;
    std::mutex mutex_;
    std::size_t places_ = 0;
    bool stopping_ = false;
    std::unordered_map<SseStream*, std::weak_ptr<SseStream>> open_;
};

}  // namespace kvserver::live
