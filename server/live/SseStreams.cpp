#include "server/live/SseStreams.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <deque>
#include <vector>

#include "server/live/EventText.h"
#include "server/protocol/CommandParser.h"

namespace kvserver::live {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A write that has not finished for this long means a peer that stopped reading.
constexpr std::chrono::seconds kStalled{30};
// Pieces gathered into one write.
constexpr std::size_t kGather = 64;

}  // namespace

class SseStream final : public Watcher, public std::enable_shared_from_this<SseStream> {
  public:
    SseStream(SseStreams& owner, tcp::socket socket, SseStreams::Admitted admitted,
              std::function<void()> closed)
        : owner_(owner),
          socket_(std::move(socket)),
          canvas_(std::move(admitted.canvas)),
          place_(std::move(admitted.place)),
          closed_hook_(std::move(closed)),
          lane_(&socket_.get_executor().context()) {}

    ~SseStream() override {
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (closed_hook_) closed_hook_();
    }

    // On the socket's thread. `caller`, when it names a user, is checked once; its secret is
    // kept no longer.
    void start(std::string head, std::optional<std::int64_t> after, const Caller& caller) {
        boost::system::error_code ignored;
        // Writes and watchPeer's reads take only what the socket has room or bytes for.
        socket_.non_blocking(true, ignored);
        auto bytes = std::make_shared<const std::string>(std::move(head));
        enqueue(Piece{bytes, *bytes}, bytes->size(), false);
        if (closed_) return;  // the peer went away already
        owner_.hub_.watch(shared_from_this(), canvas_, after);
        if (!caller.user.empty() && owner_.vouch_) {
            owner_.vouch_(caller,
                          [weak = weak_from_this(), user = caller.user](std::optional<bool> owner) {
                              const auto self = weak.lock();
                              if (!self || !owner || !*owner) return;
                              self->owner_.hub_.identify(self.get(), self->canvas_, user);
                          });
        }
        watchPeer();
    }

    void send(Handout handout, bool more) override {
        net::post(socket_.get_executor(), [self = shared_from_this(), handout = std::move(handout),
                                           more]() mutable { self->take(handout, more); });
    }

    const void* lane() const override { return lane_; }

    // Every handout is for a stream of this one's I/O thread (the hub groups them by lane).
    void sendTogether(std::vector<WatcherHandout>& handouts) override {
        net::post(socket_.get_executor(), [handouts = std::move(handouts)]() mutable {
            for (WatcherHandout& h : handouts)
                static_cast<SseStream&>(*h.watcher).take(h.handout, h.more);
        });
    }

    void drop() override {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    void close() {
        if (std::exchange(closed_, true)) return;
        owner_.hub_.unwatch(this, canvas_);
        owner_.forget(this);
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        queue_.clear();
        unwritten_ = 0;
    }

    // Closes from any thread.
    void closeLater() {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    // From any thread: the client is told when to reconnect, no event comes after that, and
    // the stream closes once it is written.
    void retryThenClose(std::chrono::milliseconds retry) {
        net::post(socket_.get_executor(), [self = shared_from_this(), retry] {
            if (self->closed_ || self->closing_) return;
            // A field without data: the client keeps it and dispatches no event.
            auto line = std::make_shared<const std::string>(
                "retry: " + std::to_string(retry.count()) + "\n\n");
            self->enqueue(Piece{line, *line}, line->size(), false);
            self->closing_ = true;
            if (!self->writing_ && self->queue_.empty()) self->close();
        });
    }

  private:
    struct Queued {
        Piece piece;
        std::size_t weight;  // what the piece keeps in memory until it is written
        bool more;
    };

    void take(const Handout& handout, bool more) {
        if (closed_ || closing_) return;
        if (handout.record->kind() == ChangeRecord::Kind::KeepAlive) {
            // Something waiting is as good as a comment; a write stuck for long is a dead peer.
            if (writing_ && Clock::now() - write_started_ > kStalled) return close();
            if (!queue_.empty()) return;
        }
        if (handout.record->kind() == ChangeRecord::Kind::Preview &&
            unwritten_ > SseStreams::kPreviewQueueBytes)
            return owner_.hub_.previewDropped();
        Piece piece = eventBytes(handout);
        // The piece keeps its whole record alive, the changes as read beside their events.
        enqueue(std::move(piece), handout.record->bytes(), more);
    }

    void enqueue(Piece piece, std::size_t weight, bool more) {
        if (closed_) return;
        // A part of a catch-up comes only once the last one is written: it is bounded by the
        // hub's pacing, not by the backlog.
        if (!more) backlog_ += weight;
        unwritten_ += piece.bytes.size();
        queue_.push_back(Queued{std::move(piece), weight, more});
        if (backlog_ > owner_.max_backlog_) return close();  // it resumes from its last id
        if (!writing_) write();
    }

    // Writes what the socket takes now, without waiting (the socket does not block): most
    // pieces go out in the call that brought them. What it does not take waits for the socket
    // to be writable again.
    void write() {
        while (!queue_.empty() && !closed_) {
            gather_.clear();
            for (std::size_t i = 0; i < queue_.size() && i < kGather; ++i)
                gather_.push_back(
                    net::buffer(queue_[i].piece.bytes.data(), queue_[i].piece.bytes.size()));
            boost::system::error_code ec;
            const std::size_t n = socket_.write_some(gather_, ec);
            if (ec == net::error::would_block || ec == net::error::try_again) break;
            if (ec) return close();
            written(n);
        }
        if (closing_ && queue_.empty()) return close();
        if (queue_.empty() || closed_) return;
        writing_ = true;
        write_started_ = Clock::now();
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               self->writing_ = false;
                               if (ec || self->closed_) return self->close();
                               self->write();
                           });
    }

    // `n` bytes from the front of the queue are written.
    void written(std::size_t n) {
        bool more = false;
        while (n > 0 && !queue_.empty()) {
            Queued& front = queue_.front();
            const std::size_t taken = std::min(n, front.piece.bytes.size());
            front.piece.bytes.remove_prefix(taken);
            unwritten_ -= taken;
            n -= taken;
            if (!front.piece.bytes.empty()) break;
            if (!front.more) backlog_ -= front.weight;
            more = more || front.more;
            queue_.pop_front();
        }
        if (more) owner_.hub_.resume(this, canvas_);
    }

    // The client says nothing after its request; readable means it closed (or sent what is
    // ignored).
    void watchPeer() {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               if (ec || self->closed_) return self->close();
                               char scratch[512];
                               boost::system::error_code read_ec;
                               const std::size_t n =
                                   self->socket_.read_some(net::buffer(scratch), read_ec);
                               if (read_ec == net::error::would_block) return self->watchPeer();
                               if (read_ec || n == 0) return self->close();
                               self->watchPeer();
                           });
    }

    SseStreams& owner_;
    tcp::socket socket_;
    const std::string canvas_;
    SseStreams::Place place_;
    std::function<void()> closed_hook_;
    const void* lane_;  // the I/O thread's context
    std::deque<Queued> queue_;
    std::vector<net::const_buffer> gather_;
    std::size_t backlog_ = 0;
    std::size_t unwritten_ = 0;  // bytes of the queue's pieces not written yet
    bool writing_ = false;
    bool closed_ = false;
    bool closing_ = false;  // told to reconnect: closes once its queue is written
    Clock::time_point write_started_;
};

SseStreams::SseStreams(ChangeHub& hub, std::size_t max_streams, std::size_t max_backlog,
                       Vouch vouch)
    : hub_(hub), max_streams_(max_streams), max_backlog_(max_backlog), vouch_(std::move(vouch)) {}

SseStreams::~SseStreams() = default;

std::size_t SseStreams::streamsFor(std::size_t max_connections) {
    const std::size_t reserved = std::max<std::size_t>(max_connections / 10, 1);
    return max_connections > reserved ? max_connections - reserved : 0;
}

SseStreams::Place& SseStreams::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        Place gone(std::move(*this));
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

SseStreams::Place::~Place() {
    if (owner_ == nullptr) return;
    std::lock_guard lock(owner_->mutex_);
    --owner_->places_;
}

std::variant<SseStreams::Admitted, Reply> SseStreams::admit(std::string canvas,
                                                            std::string_view query,
                                                            std::string_view last_event_id,
                                                            Caller caller) {
    Reply refusal;
    refusal.command = "events";
    if (const std::string problem = canvasIdProblem(canvas); !problem.empty()) {
        refusal.status = 404;
        refusal.body = "not a canvas id: " + problem + "\n";
        return refusal;
    }
    refusal.canvas = canvas;
    StartPoint start = startPoint(last_event_id, query);
    if (auto* message = std::get_if<std::string>(&start)) {
        refusal.status = 400;
        refusal.body = *message + "\n";
        return refusal;
    }
    {
        std::lock_guard lock(mutex_);
        if (places_ >= max_streams_ || stopping_) {
            refusal.status = 503;
            refusal.body = "too many change streams are open; try again later\n";
            refusal.headers.emplace_back("Retry-After", "5");
            return refusal;
        }
        ++places_;
    }
    return Admitted{std::move(canvas), std::get<std::optional<std::int64_t>>(start), Place(this),
                    std::move(caller)};
}

void SseStreams::open(Admitted admitted, tcp::socket socket, unsigned http_version,
                      std::function<void()> closed) {
    const std::optional<std::int64_t> after = admitted.after;
    const Caller caller = std::move(admitted.caller);
    auto stream = std::make_shared<SseStream>(*this, std::move(socket), std::move(admitted),
                                              std::move(closed));
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // closed by its destructor
        open_.emplace(stream.get(), stream);
    }
    stream->start(streamHead(http_version), after, caller);
}

void SseStreams::stop(std::chrono::milliseconds retry) {
    std::vector<std::shared_ptr<SseStream>> streams;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [raw, weak] : open_) {
            if (auto s = weak.lock()) streams.push_back(std::move(s));
        }
    }
    std::size_t spread = 0;
    for (auto& s : streams) {
        if (retry.count() <= 0) {
            s->closeLater();
            continue;
        }
        s->retryThenClose(retry + retry * (spread++ % 16) / 16);
    }
}

void SseStreams::forget(SseStream* stream) {
    std::lock_guard lock(mutex_);
    open_.erase(stream);
}

}  // namespace kvserver::live
