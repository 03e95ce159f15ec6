#include "server/http/HttpServer.h"

#include <unistd.h>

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
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/http/Routes.h"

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

// What every session shares: options, the service, the count and registry of connections.
struct Shared {
    Shared(HttpOptions options, Service& service) : options(std::move(options)), service(service) {}
    HttpOptions options;
    Service& service;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> connections{0};
    std::mutex mutex;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    // `io` is the I/O thread's context that `socket` belongs to.
    Session(tcp::socket&& socket, Shared& shared, net::io_context& io)
        : stream_(std::move(socket)), shared_(shared), io_(io) {
        ++shared_.connections;
    }
    ~Session() {
        {
            std::lock_guard lock(shared_.mutex);
            shared_.sessions.erase(this);
        }
        --shared_.connections;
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
    // of a request closes after its reply.
    void stopIfIdle() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->idle_) self->stream_.cancel();
        });
    }

  private:
    void awaitRequest() {
        if (shared_.stopping) return close();
        if (buffer_.size() > 0) return readRequest();  // a pipelined request is here already
        // A large command leaves a large buffer behind; an idle connection keeps only a little.
        if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
        idle_ = true;
        stream_.expires_after(shared_.options.idle_timeout);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->idle_ = false;
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->readRequest();
                                });
    }

    void readRequest() {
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
        version_ = parser_->get().version();
        const auto expect = parser_->get()[http::field::expect];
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
            return refuse(413, "the command line is longer than " +
                                   std::to_string(shared_.options.max_body) + " bytes\n");
        }
        if (ec == http::error::header_limit)
            return refuse(431, "the request's header is too large\n");
        const bool malformed =
            ec.category() == beast::error_code(http::error::bad_version).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (malformed) {
            return refuse(400, "not an HTTP/1.1 request\n");
        }
        close();  // the peer went away, or the time-out struck: nobody to answer
    }

    // A request that cannot be read to its end: answer, then close the connection.
    void refuse(int status, std::string message) {
        start_ = Clock::now();
        keep_alive_ = false;
        send(status, std::move(message));
        logRequest("-", "-", "-", status, start_);
    }

    void onRequest(beast::error_code ec) {
        if (ec) return readFailed(ec);
        stream_.expires_never();
        http::request<http::string_body> request = parser_->release();
        parser_.reset();
        keep_alive_ = request.keep_alive();
        version_ = request.version();
        const beast::string_view method = request.method_string();
        method_ = std::string(method.substr(0, 16));
        const beast::string_view target = request.target();
        Route to = route(std::string_view(method.data(), method.size()),
                         std::string_view(target.data(), target.size()));
        switch (to.kind) {
            case Route::Kind::Command:
                return shared_.service.handle(std::move(request.body()), answerLater());
            case Route::Kind::Picture:
                return shared_.service.picture(std::move(to.canvas), answerLater());
            case Route::Kind::Health: {
                Reply reply;
                reply.body = "ok\n";
                reply.command = "healthz";
                return answer(std::move(reply));
            }
            case Route::Kind::NotFound: {
                Reply reply;
                reply.status = 404;
                reply.body = kNotFoundBody;
                return answer(std::move(reply));
            }
        }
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
        send(reply.status, std::move(reply.body), reply.content_type, reply.headers);
    }

    void send(int status, std::string body, std::string_view content_type = kPlainText,
              const std::vector<std::pair<std::string_view, std::string>>& headers = {}) {
        response_ = {};
        response_.version(version_);
        response_.result(unsigned(status));
        response_.set(http::field::content_type,
                      beast::string_view(content_type.data(), content_type.size()));
        for (const auto& [name, value] : headers)
            response_.set(beast::string_view(name.data(), name.size()), value);
        response_.body() = std::move(body);
        response_.keep_alive(keep_alive_ && !shared_.stopping);
        response_.prepare_payload();
        stream_.expires_after(shared_.options.read_timeout);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              if (!self->response_.keep_alive()) return self->lingerThenClose();
                              self->awaitRequest();
                          });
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
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    net::io_context& io_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    bool idle_ = false;
    bool keep_alive_ = true;
    unsigned version_ = 11;
    std::string method_;
    Clock::time_point start_ = Clock::now();
};

std::string urlHost(const net::ip::address& address) {
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

}  // namespace

struct HttpServer::Impl {
    Impl(HttpOptions options, Service& service)
        : contexts(makeContexts(options.threads)),
          shared(std::move(options), service),
          acceptor(*contexts[0],
                   tcp::endpoint(net::ip::make_address(shared.options.host), shared.options.port)),
          retry(*contexts[0]),
          signals(*contexts[0], SIGINT, SIGTERM) {
        for (auto& io : contexts) keep_running.push_back(net::make_work_guard(*io));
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
            if (ec == net::error::operation_aborted || shared.stopping) return;
            if (ec) {
                // Out of file descriptors, most likely: try again shortly
                // rather than spin.
                retry.expires_after(std::chrono::milliseconds(50));
                retry.async_wait([this](beast::error_code) {
                    if (!shared.stopping) accept();
                });
                return;
            }
            if (shared.connections >= shared.options.max_connections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<Session>(std::move(socket), shared, io)->start();
            }
            accept();
        });
    }

    void stop() {
        shared.stopping = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        keep_running.clear();
        std::vector<std::shared_ptr<Session>> open;
        {
            std::lock_guard lock(shared.mutex);
            for (auto& [raw, weak] : shared.sessions) {
                if (auto s = weak.lock()) open.push_back(std::move(s));
            }
        }
        for (auto& s : open) s->stopIfIdle();
    }

    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    std::size_t next_context = 0;
    Shared shared;
    tcp::acceptor acceptor;
    net::steady_timer retry;
    net::signal_set signals;
};

HttpServer::HttpServer(HttpOptions options, Service& service)
    : impl_(std::make_unique<Impl>(std::move(options), service)) {}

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
}

}  // namespace kvserver
