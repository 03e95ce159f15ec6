#include "server/http/HttpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Classes/Protocol.h"
#include "server/http/ConnectionAdmission.h"
#include "server/http/Routes.h"
#include "server/http/WebApp.h"
#include "server/live/SseStreams.h"

namespace kvserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// One line per request on stderr, written with one write() so that lines of several threads
// never mix. Never a stroke's text: the canvas id and command word are checked words.
void logRequest(std::string_view method, std::string_view canvas, std::string_view command,
                int status, Clock::time_point start) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    char line[400];
    const int n =
        std::snprintf(line, sizeof line, "%.*s %.*s %.*s %d %.2fms\n",
                      int(std::min<std::size_t>(method.size(), 16)), method.data(),
                      int(std::min<std::size_t>(canvas.size(), 256)), canvas.data(),
                      int(std::min<std::size_t>(command.size(), 32)), command.data(), status, ms);
    if (n > 0) {
        const ssize_t written =
            ::write(STDERR_FILENO, line, std::min<std::size_t>(std::size_t(n), sizeof line - 1));
        (void)written;
    }
}

class Session;

// What every session shares: options, the service, the registry of connections, those waiting
// for their next request (idle longest first) and the admission of every connection, with its
// address's share.
struct Shared {
    Shared(HttpOptions options, Service& service, live::SseStreams* streams)
        : options(std::move(options)), service(service), streams(streams) {
        for (const char* loopback : {"127.0.0.0/8", "::1"})
            metrics_from.push_back(*AddressRange::parse(loopback));
        metrics_from.insert(metrics_from.end(), this->options.metrics_from.begin(),
                            this->options.metrics_from.end());
        for (std::size_t kind = 0; kind < routes.size(); ++kind)
            routes[kind] = &metrics.route(routeName(Route::Kind(kind)));
        unread = &metrics.route("unread");
        samplers.push_back(metrics.sample("kelvaro_open_connections",
                                          "Connections open, change streams included",
                                          metrics::ServerMetrics::Kind::Gauge, [this] {
                                              std::lock_guard lock(mutex);
                                              return double(sessions.size() + streams_open.load());
                                          }));
        samplers.push_back(metrics.sample(
            "kelvaro_open_streams", "Change streams open, each watching one canvas",
            metrics::ServerMetrics::Kind::Gauge, [this] { return double(streams_open.load()); }));
    }
    HttpOptions options;
    Service& service;
    live::SseStreams* streams;
    std::atomic<bool> stopping{false};
    // The server has stopped serving: a request read whole from now on is not answered.
    std::atomic<bool> closed{false};
    std::atomic<std::size_t> streams_open{0};
    std::unique_ptr<metrics::ServerMetrics> own_metrics{
        options.metrics ? nullptr : std::make_unique<metrics::ServerMetrics>()};
    metrics::ServerMetrics& metrics = options.metrics ? *options.metrics : *own_metrics;
    std::vector<AddressRange> metrics_from;  // loopback and the operator's
    // Each route's counts, by Route::Kind; `unread` for requests refused before they had one.
    std::array<metrics::RouteMetrics*, 16> routes{};
    metrics::RouteMetrics* unread = nullptr;
    std::vector<metrics::ServerMetrics::Sampler> samplers;
    // Reply bytes held by every connection, with the service's and the streams' when main
    // shares its budget.
    ByteBudget own_budget{options.budget ? 0 : options.max_queued_bytes};
    ByteBudget& budget = options.budget ? *options.budget : own_budget;
    std::mutex mutex;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    std::list<std::pair<Session*, std::weak_ptr<Session>>> idle;
    ConnectionAdmission admission{{options.max_connections, options.max_per_address,
                                   options.reserved_for_new, options.max_unfinished_per_address,
                                   options.max_streams_per_address}};

    // Closes the connection idle longest and gives its place to a new one of `address`; false
    // when no connection is idle.
    bool closeOldestIdle(const std::string& address);

    bool mayReadMetrics(const net::ip::address& client) const {
        for (const AddressRange& range : metrics_from) {
            if (range.contains(client)) return true;
        }
        return false;
    }

    static_assert(std::size_t(Route::Kind::NotFound) < 16, "every route has its counts");
    static std::string_view routeName(Route::Kind kind) {
        switch (kind) {
            case Route::Kind::Command:
                return "command";
            case Route::Kind::Picture:
                return "picture";
            case Route::Kind::Events:
                return "events";
            case Route::Kind::Preview:
                return "preview";
            case Route::Kind::Canvases:
                return "canvases";
            case Route::Kind::Health:
                return "healthz";
            case Route::Kind::Ready:
                return "readyz";
            case Route::Kind::Metrics:
                return "metrics";
            case Route::Kind::WebApp:
                return "web";
            case Route::Kind::NotFound:
                break;
        }
        return "not_found";
    }
};

// The piece of a string body written at once, so that each write can have its own deadline.
constexpr std::size_t kSlice = 256 * 1024;
// How long a connection accepted just before the server began to stop has for its first
// request.
constexpr std::chrono::seconds kFirstRequestWhenStopping{1};

class Session : public std::enable_shared_from_this<Session> {
  public:
    // `io` is the I/O thread's context that `socket` belongs to; `address`, the share key of
    // `peer`, was admitted for it (as a trusted proxy's when `proxy`).
    Session(tcp::socket&& socket, Shared& shared, net::io_context& io, net::ip::address peer,
            std::string address, bool proxy)
        : stream_(std::move(socket)),
          shared_(shared),
          io_(io),
          peer_(peer),
          address_(std::move(address)),
          proxy_(proxy),
          client_(address_),
          wait_(stream_.get_executor()) {}
    ~Session() {
        bool place_given = false;
        {
            std::lock_guard lock(shared_.mutex);
            shared_.sessions.erase(this);
            if (idle_at_) shared_.idle.erase(*idle_at_);
            place_given = evicted_;
        }
        releaseBody();
        if (!handed_over_ && !place_given) shared_.admission.leave(address_);
    }

    void start() {
        {
            std::lock_guard lock(shared_.mutex);
            shared_.sessions.emplace(this, weak_from_this());
        }
        net::dispatch(stream_.get_executor(),
                      [self = shared_from_this()] { self->awaitRequest(); });
    }

    // On shutdown: a connection waiting for its next request is closed now; one in the middle
    // of a request closes after its reply. One accepted just before, whose client is sending
    // its first request, has a moment to send it: it is served like the others.
    void stopIfIdle() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (!self->idle_) return;
            if (self->served_) return self->stream_.cancel();
            self->wait_.expires_after(kFirstRequestWhenStopping);
            self->wait_.async_wait([self](beast::error_code ec) {
                if (!ec && self->idle_) self->stream_.cancel();
            });
        });
    }

  private:
    friend struct Shared;

    // The idle list is the server's, under its mutex: a connection is on it while it waits for
    // its next request, and one taken off it by closeOldestIdle has lost its place.
    void listIdle() {
        std::lock_guard lock(shared_.mutex);
        idle_at_ = shared_.idle.insert(shared_.idle.end(), {this, weak_from_this()});
    }
    // False when the connection was closed for another while it waited.
    bool unlistIdle() {
        std::lock_guard lock(shared_.mutex);
        if (idle_at_) shared_.idle.erase(*std::exchange(idle_at_, std::nullopt));
        return !evicted_;
    }

    void awaitRequest() {
        if (shared_.stopping && served_) return close();
        if (buffer_.size() > 0) return readRequest();  // a pipelined request is here already
        // A large command leaves a large buffer behind; an idle connection keeps only a little.
        if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
        idle_ = true;
        listIdle();
        stream_.expires_after(shared_.options.idle_timeout);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->idle_ = false;
                                    if (!self->unlistIdle() || ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->readRequest();
                                });
    }

    void readRequest() {
        method_ = "-";
        target_ = "-";
        client_ip_ = peer_;
        parser_.emplace();
        parser_->body_limit(shared_.options.max_body);
        parser_->header_limit(16 * 1024);
        stream_.expires_after(shared_.options.read_timeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return readFailed(ec);
        start_ = Clock::now();
        const auto& header = parser_->get();
        version_ = header.version();
        method_ = std::string(header.method_string().substr(0, 16));
        target_.assign(header.target().data(), std::min<std::size_t>(header.target().size(), 1024));
        client_ip_ = clientAddress(header);
        client_ = proxy_ ? shared_.options.clients.shareOf(client_ip_) : address_;
        // HTTP/1.0 knows no transfer codings: a body framed by one would be framed differently
        // by whoever reads it as 1.0.
        if (version_ < 11 && header.count(http::field::transfer_encoding) > 0)
            return refuse(400, "a transfer coding in an HTTP/1.0 request\n", "framing");
        // A transfer coding other than a lone "chunked" cannot be framed the way a proxy in
        // front may frame it: the body could be taken for another request. Refuse and close.
        if (header.count(http::field::transfer_encoding) > 0) {
            std::string codings;
            const auto [from, to] = header.equal_range(http::field::transfer_encoding);
            for (auto field = from; field != to; ++field) {
                if (!codings.empty()) codings += ',';
                codings.append(field->value().data(), field->value().size());
            }
            if (!isLoneChunked(codings) || header.count(http::field::content_length) > 0)
                return refuse(400, "a transfer coding other than chunked\n", "framing");
        }
        // The address's share of bodies being received: the length it announces, or the most
        // a chunked body may hold.
        std::size_t body = 0;
        if (parser_->chunked())
            body = shared_.options.max_body;
        else if (const auto length = parser_->content_length())
            body = std::size_t(std::min<std::uint64_t>(*length, shared_.options.max_body));
        if (body > 0) {
            if (!shared_.admission.reserveBody(client_, body)) {
                retry_after_ = "1";
                return refuse(503, "too many unfinished requests from this address\n",
                              "unfinished_bodies");
            }
            reserved_ = body;
        }
        const auto expect = header[http::field::expect];
        if (!beast::iequals(expect, "100-continue")) return readBody();
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->readBody();
                         });
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onRequest(ec);
                         });
    }

    void readFailed(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            return refuse(413,
                          "the command line is longer than " +
                              std::to_string(shared_.options.max_body) + " bytes\n",
                          "too_large");
        }
        if (ec == http::error::header_limit)
            return refuse(431, "the request's header is too large\n", "header_too_large");
        const bool malformed =
            ec.category() == beast::error_code(http::error::bad_version).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (malformed) {
            return refuse(400, "not an HTTP/1.1 request\n", "framing");
        }
        close();  // the peer went away, or the time-out struck: nobody to answer
    }

    static bool isLoneChunked(std::string_view codings) {
        while (!codings.empty() && (codings.front() == ' ' || codings.front() == '\t'))
            codings.remove_prefix(1);
        while (!codings.empty() && (codings.back() == ' ' || codings.back() == '\t'))
            codings.remove_suffix(1);
        return beast::iequals(beast::string_view(codings.data(), codings.size()), "chunked");
    }

    void releaseBody() {
        if (reserved_ > 0) shared_.admission.releaseBody(client_, std::exchange(reserved_, 0));
    }

    // Who sent the request: the peer, or the client a trusted proxy names.
    net::ip::address clientAddress(
        const http::request_parser<http::string_body>::value_type& header) const {
        if (!proxy_) return peer_;
        std::string forwarded;
        const auto [from, to] = header.equal_range("X-Forwarded-For");
        for (auto field = from; field != to; ++field) {
            if (!forwarded.empty()) forwarded += ',';
            forwarded.append(field->value().data(), field->value().size());
        }
        return shared_.options.clients.clientOf(peer_, forwarded);
    }

    // A request that cannot be read to its end: answer, then close the connection. `reason`
    // names the refusal in the metrics.
    void refuse(int status, std::string message, std::string_view reason) {
        start_ = Clock::now();
        keep_alive_ = false;
        head_only_ = false;
        route_ = shared_.unread;
        refusal_ = reason;
        releaseBody();
        Reply reply;
        reply.status = status;
        reply.body = std::move(message);
        reply.retry_after = std::exchange(retry_after_, {});
        answer(std::move(reply));
    }

    // Who the request says it comes from. Only a bearer credential is a secret here.
    static Caller callerOf(const http::request<http::string_body>& request) {
        Caller caller;
        const auto user =
            request[beast::string_view(protocol::kUserHeader.data(), protocol::kUserHeader.size())];
        // One byte over the longest id keeps a longer one refused as too long.
        caller.user.assign(user.data(),
                           std::min<std::size_t>(user.size(), protocol::kMaxIdBytes + 1));
        const auto authorization = request[http::field::authorization];
        constexpr beast::string_view kBearer = "Bearer ";
        if (authorization.size() > kBearer.size() &&
            beast::iequals(authorization.substr(0, kBearer.size()), kBearer)) {
            const auto secret = authorization.substr(kBearer.size());
            caller.secret.assign(secret.data(), secret.size());
        }
        return caller;
    }

    void onRequest(beast::error_code ec) {
        releaseBody();
        if (ec) return readFailed(ec);
        // Served no more: its client sends it again, to the next process.
        if (shared_.closed) return close();
        served_ = true;
        stream_.expires_never();
        http::request<http::string_body> request = parser_->release();
        parser_.reset();
        keep_alive_ = request.keep_alive();
        version_ = request.version();
        const beast::string_view method = request.method_string();
        method_ = std::string(method.substr(0, 16));
        head_only_ = method == "HEAD";
        const beast::string_view target = request.target();
        Route to = route(std::string_view(method.data(), method.size()),
                         std::string_view(target.data(), target.size()));
        route_ = shared_.routes[std::size_t(to.kind)];
        switch (to.kind) {
            case Route::Kind::Command: {
                Caller caller = callerOf(request);
                caller.address = client_;
                return shared_.service.handle(std::move(request.body()), caller, answerLater());
            }
            case Route::Kind::Preview: {
                Caller caller = callerOf(request);
                caller.address = client_;
                return shared_.service.preview(std::move(to.canvas), std::move(request.body()),
                                               caller, answerLater());
            }
            case Route::Kind::Picture:
                return shared_.service.picture(std::move(to.canvas), to.query, answerLater());
            case Route::Kind::Canvases:
                return shared_.service.canvases(to.query, client_, answerLater());
            case Route::Kind::Health: {
                Reply reply;
                reply.body = "ok\n";
                reply.command = "healthz";
                return answer(std::move(reply));
            }
            case Route::Kind::WebApp:
                return answerWebApp(to.file, request[http::field::if_none_match]);
            case Route::Kind::Metrics: {
                Reply reply;
                reply.command = "metrics";
                if (shared_.mayReadMetrics(client_ip_)) {
                    reply.body = shared_.metrics.text();
                    reply.content_type = metrics::ServerMetrics::kContentType;
                } else {
                    reply.status = 404;
                    reply.body = kNotFoundBody;
                }
                return answer(std::move(reply));
            }
            case Route::Kind::Ready: {
                auto respond = answerLater();
                return shared_.service.ready([respond](bool ready) mutable {
                    Reply reply;
                    reply.command = "readyz";
                    if (ready) {
                        reply.body = "ready\n";
                    } else {
                        reply.status = 503;
                        reply.body = "the storage cannot write now\n";
                        reply.retry_after = "1";
                    }
                    respond(std::move(reply));
                });
            }
            case Route::Kind::Events:
                if (shared_.streams != nullptr) return handOverToStream(std::move(to), request);
                [[fallthrough]];  // a server without streams has no such path
            case Route::Kind::NotFound: {
                Reply reply;
                reply.status = 404;
                reply.body = kNotFoundBody;
                return answer(std::move(reply));
            }
        }
    }

    // The page's files are at hand on this thread.
    void answerWebApp(const std::string& file, beast::string_view if_none_match) {
        static const WebApp baked;
        const WebApp& web = shared_.options.web != nullptr ? *shared_.options.web : baked;
        WebAnswer a = web.get(file, std::string_view(if_none_match.data(), if_none_match.size()));
        Reply reply;
        reply.status = a.status;
        reply.body = std::move(a.body);
        reply.content_type = a.content_type;
        reply.command = "web";
        if (!a.etag.empty()) reply.headers.emplace_back("ETag", std::move(a.etag));
        if (!a.cache_control.empty())
            reply.headers.emplace_back("Cache-Control", std::string(a.cache_control));
        answer(std::move(reply));
    }

    // A change stream takes the connection over, with its place among the connections; this
    // session ends here, and the read, idle and send time-outs end with it.
    void handOverToStream(Route to, const http::request<http::string_body>& request) {
        const auto last_event_id = request["Last-Event-ID"];
        Caller caller = callerOf(request);
        caller.address = client_;
        auto admitted = shared_.streams->admit(
            std::move(to.canvas), to.query,
            std::string_view(last_event_id.data(), last_event_id.size()), std::move(caller));
        if (auto* refusal = std::get_if<Reply>(&admitted)) return answer(std::move(*refusal));
        auto& stream = std::get<live::SseStreams::Admitted>(admitted);
        if (head_only_) {
            // The stream's header without the stream: its place is given back at once.
            Reply reply;
            reply.canvas = std::move(stream.canvas);
            reply.command = "events";
            reply.content_type = "text/event-stream";
            reply.headers.emplace_back("Cache-Control", "no-cache");
            return answer(std::move(reply));
        }
        // The connection keeps its place in all and counts among its client's streams until
        // the stream ends, apart from the client's other connections.
        if (!shared_.admission.becomeStream(address_, client_)) {
            Reply reply;
            reply.status = 503;
            reply.canvas = std::move(stream.canvas);
            reply.command = "events";
            reply.body = "too many change streams from this address\n";
            reply.retry_after = "5";
            refusal_ = "streams_per_address";
            return answer(std::move(reply));
        }
        logRequest(method_, stream.canvas, "events", 200, start_);
        count(200);
        sent_ = 0;
        logAccess(200);
        handed_over_ = true;
        ++shared_.streams_open;
        shared_.streams->open(std::move(stream), stream_.release_socket(), version_,
                              [&shared = shared_, client = client_] {
                                  --shared.streams_open;
                                  shared.admission.endStream(client);
                              });
    }

    // The reply comes from a storage thread; the guard keeps the I/O threads running until it
    // is sent, also while the server is shutting down.
    Service::Respond answerLater() {
        auto guard = net::make_work_guard(io_);
        return [self = shared_from_this(), guard](Reply reply) mutable {
            net::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
                self->answer(std::move(reply));
            });
            guard.reset();
        };
    }

    void answer(Reply reply) {
        logRequest(method_, reply.canvas.empty() ? "-" : reply.canvas,
                   reply.command.empty() ? "-" : reply.command, reply.status, start_);
        count(reply.status);
        // Logged once the reply is sent, with its bytes and the time it took.
        log_status_ = reply.status;
        sent_ = 0;
        send(std::move(reply));
    }

    // The request in the metrics: its route, status and latency, and a refusal's reason (the
    // one named where it was refused, else the status's).
    void count(int status) {
        if (route_ == nullptr) route_ = shared_.unread;
        route_->observe(status, Clock::now() - start_);
        std::string_view reason = std::exchange(refusal_, {});
        if (reason.empty()) {
            switch (status) {
                case 400:
                    reason = "bad_request";
                    break;
                case 403:
                    reason = "forbidden";
                    break;
                case 413:
                    reason = "too_large";
                    break;
                case 429:
                    reason = "rate_limited";
                    break;
                case 503:
                    reason = "unavailable";
                    break;
                default:
                    return;
            }
        }
        shared_.metrics.refused(status, reason);
    }

    void logAccess(int status) {
        if (shared_.options.access_log == nullptr) return;
        const std::string address = client_ip_.to_string();
        shared_.options.access_log->write(AccessLog::Entry{address, method_, target_, version_,
                                                           status, sent_, Clock::now() - start_});
    }

    // The access log's line of the reply just sent, or of one cut short.
    void logSent() {
        if (log_status_ == 0) return;
        logAccess(std::exchange(log_status_, 0));
    }

    // The header with the body's first slice in one write, then the rest in slices, then (for
    // a streamed reply) each further piece as a chunk, in one write each, once the one before
    // is sent. Each write has a deadline of its own, from its size and the minimum rate, so
    // that a slow reader gets its reply and a stopped one is cut.
    void send(Reply reply) {
        source_ = std::move(reply.source);
        // A streamed body is chunked; an HTTP/1.0 client has it up to the connection's end.
        chunked_ = (source_ || reply.chunked) && version_ >= 11;
        const bool keep_alive = keep_alive_ && !shared_.stopping && (!source_ || chunked_);
        kept_ = std::move(reply.kept);
        kept_at_ = 0;
        std::size_t length = kept_.empty() ? reply.body.size() : 0;
        for (const auto& piece : kept_) length += piece->size();
        http::response<http::empty_body> head;
        head.version(version_);
        head.result(unsigned(reply.status));
        head.set(http::field::content_type,
                 beast::string_view(reply.content_type.data(), reply.content_type.size()));
        if (!reply.retry_after.empty()) head.set(http::field::retry_after, reply.retry_after);
        for (const auto& [name, value] : reply.headers)
            head.set(beast::string_view(name.data(), name.size()), value);
        head.keep_alive(keep_alive);
        if (chunked_)
            head.chunked(true);
        else if (!source_ && reply.status != 204)  // a 204 has no body and says no length
            head.content_length(length);
        keep_alive_ = keep_alive;
        headText(head);
        if (head_only_) {
            source_.reset();
            kept_.clear();
        }
        out_ = head_only_ ? std::string() : std::move(reply.body);
        out_at_ = 0;
        // A body built within the budget brings its count along; any other is counted now.
        // Kept pieces are counted where they are kept.
        held_ = reply.held ? std::move(reply.held) : shared_.budget.count(0);
        held_.resize(out_.size());
        writeBody();
    }

    // The header's bytes in head_, to go out with the body's first bytes.
    void headText(const http::response<http::empty_body>& head) {
        http::response_serializer<http::empty_body> serializer(head);
        serializer.split(true);
        head_.clear();
        beast::error_code ec;
        while (!ec && !serializer.is_header_done()) {
            serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
                for (const auto b : beast::buffers_range_ref(buffers))
                    head_.append(static_cast<const char*>(b.data()), b.size());
                serializer.consume(beast::buffer_bytes(buffers));
            });
        }
    }

    void deadline(std::size_t bytes) {
        const auto rate = std::max<std::size_t>(shared_.options.min_send_rate, 1);
        stream_.expires_after(std::chrono::seconds(2) +
                              std::chrono::milliseconds(bytes * 1000 / rate));
    }

    std::string_view outBytes() const {
        return kept_at_ < kept_.size() ? std::string_view(*kept_[kept_at_]) : out_;
    }

    // One write of `buffers`, after the header when it has not gone out yet; then `next`.
    template <class Buffers>
    void write(const Buffers& buffers, std::size_t n) {
        const std::size_t head = head_.size();
        deadline(head + n);
        auto next = [self = shared_from_this(), n](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->head_.clear();
            self->out_at_ += n;
            self->sent_ += n;
            self->writeBody();
        };
        if (head == 0) return net::async_write(stream_, buffers, std::move(next));
        net::async_write(stream_, beast::buffers_cat(net::buffer(head_), buffers), std::move(next));
    }

    void writeBody() {
        const std::string_view out = outBytes();
        if (out_at_ < out.size()) {
            const std::size_t n = std::min(kSlice, out.size() - out_at_);
            const net::const_buffer slice(out.data() + out_at_, n);
            if (chunked_) return write(http::make_chunk(slice), n);
            return write(net::const_buffer(slice), n);
        }
        if (kept_at_ + 1 < kept_.size()) {
            ++kept_at_;
            out_at_ = 0;
            return writeBody();
        }
        if (!head_.empty()) return write(net::const_buffer(), 0);
        out_.clear();
        out_.shrink_to_fit();
        kept_.clear();
        kept_at_ = 0;
        held_.resize(0);
        if (source_) return pull();
        if (chunked_ && !head_only_) return lastChunk();
        finish();
    }

    // The next piece of a streamed reply, once the budget has room for the largest piece:
    // that room is held from before the piece is built until it is sent.
    void pull() {
        auto room = shared_.budget.reserve(Service::largestPiece(shared_.options.max_body));
        if (!room) {
            wait_.expires_after(std::chrono::milliseconds(20));
            return wait_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->close();
                self->pull();
            });
        }
        held_ = std::move(*room);
        auto guard = net::make_work_guard(io_);
        source_->next([self = shared_from_this(), guard](std::optional<std::string> piece) mutable {
            net::post(self->stream_.get_executor(), [self, piece = std::move(piece)]() mutable {
                self->onPiece(std::move(piece));
            });
            guard.reset();
        });
    }

    void onPiece(std::optional<std::string> piece) {
        if (!piece) return close();  // the reply cannot be finished: no end, so no short reply
        if (!piece->empty()) {
            out_ = std::move(*piece);
            out_at_ = 0;
            held_.resize(out_.size());
            return writeBody();
        }
        held_ = {};
        source_.reset();
        if (!chunked_) return finish();
        lastChunk();
    }

    void lastChunk() {
        deadline(64);
        net::async_write(stream_, http::make_chunk_last(),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->finish();
                         });
    }

    void finish() {
        logSent();
        if (!keep_alive_) return lingerThenClose();
        awaitRequest();
    }

    // Closing a socket with unread bytes resets the connection, and the peer may lose the reply
    // it has not read yet (a 413 for instance). So: stop sending, drain what the peer still
    // sends for a short while, then close.
    void lingerThenClose() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }

    void drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(16384),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        logSent();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    net::io_context& io_;
    const net::ip::address peer_;
    const std::string address_;  // the peer's share key, which holds this connection's place
    const bool proxy_;           // the peer is a trusted proxy
    std::string client_;         // the share key of the request being served
    // On the server's idle list, under its mutex; evicted_: taken off it and closed for another.
    std::optional<std::list<std::pair<Session*, std::weak_ptr<Session>>>::iterator> idle_at_;
    bool evicted_ = false;
    net::steady_timer wait_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::size_t reserved_ = 0;  // of the address's share of unfinished bodies
    std::string retry_after_;
    // The reply being written: its header until it is sent, the piece being sent (its own, or
    // kept elsewhere, as a cached picture is) and how far, what makes the next pieces, and how
    // many bytes it holds in the server's total.
    std::string head_;
    std::string out_;
    std::vector<std::shared_ptr<const std::string>> kept_;
    std::size_t kept_at_ = 0;
    std::size_t out_at_ = 0;
    std::shared_ptr<BodySource> source_;
    ByteBudget::Hold held_;  // of out_, or the room asked for the next piece
    bool chunked_ = false;
    bool head_only_ = false;
    bool handed_over_ = false;  // to a change stream, which leaves the address's share
    bool idle_ = false;
    bool served_ = false;  // a request was read whole on this connection
    bool keep_alive_ = true;
    unsigned version_ = 11;
    std::string method_;
    Clock::time_point start_ = Clock::now();
    // For the metrics and the access log: the request's client, target and route, the reason
    // of a refusal named where it was made, the status of the reply being sent (0 when none
    // waits to be logged) and its body bytes sent so far.
    net::ip::address client_ip_ = peer_;
    std::string target_ = "-";
    metrics::RouteMetrics* route_ = nullptr;
    std::string_view refusal_;
    int log_status_ = 0;
    std::size_t sent_ = 0;
};

bool Shared::closeOldestIdle(const std::string& address) {
    std::shared_ptr<Session> oldest;
    {
        std::lock_guard lock(mutex);
        if (idle.empty()) return false;
        auto [session, weak] = std::move(idle.front());
        idle.pop_front();
        // The session may be on its way out already: its destructor, waiting for this lock,
        // then sees that its place went to the new connection.
        session->idle_at_.reset();
        session->evicted_ = true;
        admission.replace(session->address_, address);
        oldest = weak.lock();
    }
    if (oldest) {
        net::post(oldest->stream_.get_executor(), [oldest] { oldest->stream_.cancel(); });
    }
    return true;
}

std::string urlHost(const net::ip::address& address) {
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// The socket handed over (socket activation), or one bound to host and port.
tcp::acceptor makeAcceptor(net::io_context& io, const HttpOptions& options) {
    if (options.listen_fd < 0)
        return tcp::acceptor(io, tcp::endpoint(net::ip::make_address(options.host), options.port));
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(options.listen_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        throw std::system_error(errno, std::generic_category(), "the socket handed over");
    return tcp::acceptor(io, local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(),
                         options.listen_fd);
}

}  // namespace

struct HttpServer::Impl {
    Impl(HttpOptions options, Service& service, live::SseStreams* streams)
        : shared(std::move(options), service, streams),
          contexts(makeContexts(shared.options.threads)),
          acceptor(makeAcceptor(*contexts[0], shared.options)),
          retry(*contexts[0]),
          signals(*contexts[0], SIGINT, SIGTERM) {
        for (auto& io : contexts) keep_running.push_back(net::make_work_guard(*io));
    }
    // What was handed to an I/O thread after it stopped runs now, and then the connections
    // left go with their contexts, while `shared` is there: it is declared first.
    ~Impl() {
        drainedOut();
        for (auto& io : contexts) {
            io->restart();
            io->poll();
        }
        beast::error_code ignored;
        signals.cancel(ignored);
        acceptor.close(ignored);
        retry.cancel();
    }

    // One context per I/O thread: each connection lives on one thread, without locks between
    // threads on its way.
    static std::vector<std::unique_ptr<net::io_context>> makeContexts(std::size_t threads) {
        std::vector<std::unique_ptr<net::io_context>> out;
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
            out.push_back(std::make_unique<net::io_context>(1));
        return out;
    }

    void accept() {
        net::io_context& io = *contexts[next_context++ % contexts.size()];
        acceptor.async_accept(io, [this, &io](beast::error_code ec, tcp::socket socket) {
            // One accepted before the listener closed is served: its client is on its way.
            if (ec == net::error::operation_aborted) return;
            if (ec && shared.stopping) return;
            if (ec) {
                // Out of file descriptors, most likely: try again shortly
                // rather than spin.
                retry.expires_after(std::chrono::milliseconds(50));
                retry.async_wait([this](beast::error_code) {
                    if (!shared.stopping) accept();
                });
                return;
            }
            beast::error_code ignored;
            const net::ip::address peer = socket.remote_endpoint(ignored).address();
            const ClientAddresses& clients = shared.options.clients;
            std::string address = ignored ? std::string() : clients.shareOf(peer);
            const bool proxy = !ignored && clients.trusted(peer);
            const auto answer = shared.admission.admit(address, proxy);
            const bool admitted = answer == ConnectionAdmission::Answer::Admitted ||
                                  (answer == ConnectionAdmission::Answer::IfOneGoes &&
                                   shared.closeOldestIdle(address));
            if (!admitted) {
                shared.metrics.refused(0, "connections");
                socket.close(ignored);
            } else {
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<Session>(std::move(socket), shared, io, peer, std::move(address),
                                          proxy)
                    ->start();
            }
            if (!shared.stopping) accept();
        });
    }

    void stop() {
        shared.stopping = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        keep_running.clear();
        for (auto& s : openSessions()) s->stopIfIdle();
        if (shared.streams != nullptr) shared.streams->stop(shared.options.stream_retry);
        // What is still in flight when the time is up is cut: the I/O threads stop where they
        // are, and what they held goes with the server.
        drain_guard = std::thread([this] {
            std::unique_lock lock(drained_mutex);
            if (drained_ready.wait_for(lock, shared.options.drain, [this] { return drained; }))
                return;
            lock.unlock();
            std::fprintf(stderr, "kelvaro-server: requests still in flight after %lld ms: cut\n",
                         static_cast<long long>(shared.options.drain.count()));
            for (auto& io : contexts) io->stop();
        });
    }

    std::vector<std::shared_ptr<Session>> openSessions() {
        std::vector<std::shared_ptr<Session>> open;
        std::lock_guard lock(shared.mutex);
        for (auto& [raw, weak] : shared.sessions) {
            if (auto s = weak.lock()) open.push_back(std::move(s));
        }
        return open;
    }

    // Run by run() once every I/O thread has returned.
    void drainedOut() {
        {
            std::lock_guard lock(drained_mutex);
            drained = true;
        }
        drained_ready.notify_all();
        if (drain_guard.joinable()) drain_guard.join();
        shared.closed = true;
    }

    Shared shared;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    std::size_t next_context = 0;
    tcp::acceptor acceptor;
    net::steady_timer retry;
    net::signal_set signals;
    std::thread drain_guard;
    std::mutex drained_mutex;
    std::condition_variable drained_ready;
    bool drained = false;
};

HttpServer::HttpServer(HttpOptions options, Service& service, live::SseStreams* streams)
    : impl_(std::make_unique<Impl>(std::move(options), service, streams)) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::url() const {
    const tcp::endpoint at = impl_->acceptor.local_endpoint();
    return "http://" + urlHost(at.address()) + ":" + std::to_string(at.port()) + "/";
}

void HttpServer::run() {
    Impl& impl = *impl_;
    impl.signals.async_wait([&impl](beast::error_code ec, int) {
        if (!ec) impl.stop();
    });
    impl.accept();
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl.contexts.size(); ++i)
        threads.emplace_back([io = impl.contexts[i].get()] { io->run(); });
    impl.contexts[0]->run();
    for (std::thread& t : threads) t.join();
    impl.drainedOut();
}

}  // namespace kvserver
