/*
 * Runs a server binary as a child process and talks to it over real sockets in two ways.
 * HttpClient builds a request and hands it to Impl, which keeps one connection between calls and
 * opens it when needed. EventStreamClient works on a bare socket: its constructor sends the GET
 * and cuts the reply head off buffer_, fill() appends what arrives later, and next() cuts whole
 * events from the front. ServerProcess must be constructed first, since its port is known only
 * once the server has printed its listening line. ListeningSocket can own the port instead, and
 * its handOver() gives the command prefix that ServerProcess puts before the binary.
 */
#include "tests/e2e/server_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "Classes/Protocol.h"

namespace kvtest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& log_file,
                             unsigned short port, const std::vector<std::string>& as) {
    // The wrapper command comes first, so that it receives the binary and its options as its own
    // trailing arguments.
    std::vector<std::string> argv = as;
    for (const std::string& a :
         {std::string(KELVARO_SERVER_BINARY), std::string("--host"), std::string("127.0.0.1"),
          std::string("--port"), std::to_string(port), std::string("--threads"), std::string("4")})
        argv.push_back(a);
    // The caller's options follow the fixed ones.
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv, std::string(), log_file);
    const std::optional<std::string> line = process_->readLine(std::chrono::seconds(30));
    const std::string prefix = "listening on http://127.0.0.1:";
    // rfind with position 0 tests only the start of the line, so it means "begins with".
    if (!line || line->rfind(prefix, 0) != 0)
        throw std::runtime_error("kelvaro-server did not start: " + line.value_or("(no output)"));
    port_ = static_cast<unsigned short>(std::stoi(line->substr(prefix.size())));
}

int ServerProcess::stop() {
    process_->signal(SIGTERM);
    // -1 stands for no exit status within 30 seconds, so a test that expects 0 fails on a server
    // that hangs.
    return process_->wait(std::chrono::seconds(30)).value_or(-1);
}

// Holds the connection and the identity that outlast a single request. An empty `stream` means not
// connected, and the next send() then connects.
struct HttpClient::Impl {
    Impl(unsigned short port, std::string from) : port(port), from(std::move(from)) {}

    void connect() {
        stream.emplace(io);
        // The socket has to be open before it can be bound, and bound before it connects. Port 0
        // leaves the local port to the system.
        if (!from.empty()) {
            stream->socket().open(tcp::v4());
            stream->socket().bind(tcp::endpoint(net::ip::make_address(from), 0));
        }
        stream->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        // Small requests go out at once instead of waiting for earlier data to be acknowledged.
        stream->socket().set_option(tcp::no_delay(true));
    }

    HttpReply send(http::request<http::string_body>& request) {
        // A connection the server closed after its last reply is opened again once.
        for (int attempt = 0;; ++attempt) {
            // Read before connect(), which fills `stream`: it tells a kept connection, which may
            // have gone stale, from a fresh one.
            const bool reused = stream.has_value();
            try {
                if (!reused) connect();
                http::write(*stream, request);
                beast::flat_buffer buffer;
                http::response_parser<http::string_body> parser;
                // 4 GiB, since the parser's default limit would turn a large reply into an error.
                parser.body_limit(std::uint64_t(1) << 32);
                http::read(*stream, buffer, parser);
                // Filled by position, so the order must match the fields of HttpReply.
                HttpReply reply{int(parser.get().result_int()),
                                parser.get().body(),
                                std::string(parser.get()[http::field::retry_after]),
                                parser.get().chunked(),
                                {}};
                // A field name that occurs twice keeps its last value here.
                for (const auto& field : parser.get())
                    reply.headers[std::string(field.name_string())] = std::string(field.value());
                if (!parser.get().keep_alive()) stream.reset();
                return reply;
            } catch (const boost::system::system_error& e) {
                stream.reset();
                // Only a failure on a kept connection is tried again. The second attempt finds
                // `stream` empty, so `reused` is false and a further failure is thrown, as is a
                // failure on a first connection.
                if (attempt > 0 || !reused) throw HttpFailure(e.what());
            }
        }
    }

    // Declared before `stream`, so that it is destroyed after it: the stream's socket needs its
    // io_context alive.
    net::io_context io;
    unsigned short port;
    std::string from;
    std::string user, secret;
    std::optional<beast::tcp_stream> stream;
};

HttpClient::HttpClient(unsigned short port, std::string from)
    : impl_(std::make_unique<Impl>(port, std::move(from))) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
HttpClient::~HttpClient() = default;

HttpReply HttpClient::send(const std::string& method, const std::string& target,
                           const std::string& body) {
    http::request<http::string_body> request;
    // Set as text, so a test can send a method the library has no name for.
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!impl_->user.empty()) request.set("Kelvaro-User", impl_->user);
    if (!impl_->secret.empty()) request.set(http::field::authorization, "Bearer " + impl_->secret);
    request.body() = body;
    // An empty POST still states "Content-Length: 0", while a GET without a body states no length.
    if (!body.empty() || method == "POST") request.prepare_payload();
    return impl_->send(request);
}

// The headers are built for each request, so a change applies from the next one, even on the same
// connection. An empty string leaves its header out.
void HttpClient::identify(const std::string& user, const std::string& secret) {
    impl_->user = user;
    impl_->secret = secret;
}

HttpReply HttpClient::post(const std::string& body) {
    return send("POST", "/", body);
}
HttpReply HttpClient::postTo(const std::string& target, const std::string& body) {
    return send("POST", target, body);
}
HttpReply HttpClient::get(const std::string& target) {
    return send("GET", target, "");
}

EventStreamClient::EventStreamClient(unsigned short port, const std::string& target,
                                     const std::string& last_event_id, int receive_buffer,
                                     const std::string& from, const std::string& user,
                                     const std::string& secret) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw HttpFailure("socket");
    // Before connect, so that the window is small from the start.
    if (receive_buffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            // A constructor that throws gets no destructor call, hence the close by hand before
            // it.
            throw HttpFailure("bind to " + from);
        }
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd_);
        throw HttpFailure("connect to port " + std::to_string(port));
    }
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Accept: text/event-stream\r\n";
    if (!last_event_id.empty()) request += "Last-Event-ID: " + last_event_id + "\r\n";
    if (!user.empty()) request += std::string(protocol::kUserHeader) + ": " + user + "\r\n";
    if (!secret.empty()) request += "Authorization: Bearer " + secret + "\r\n";
    request += "\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the test
    // process. A partial send counts as a failure too.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(fd_);
        throw HttpFailure("send");
    }
    std::size_t end = std::string::npos;
    // The head may arrive in several pieces. The 10 seconds apply to each wait, not to the whole
    // head.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(std::chrono::seconds(10))) {
            ::close(fd_);
            throw HttpFailure("no reply head from port " + std::to_string(port));
        }
    }
    head_ = buffer_.substr(0, end + 4);
    // What came after the blank line is already event text and stays for next().
    buffer_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the first space is at 8, so stoi reads from 9 and gives 200.
    status_ = std::stoi(head_.substr(head_.find(' ') + 1));
}

EventStreamClient::~EventStreamClient() {
    if (fd_ >= 0) ::close(fd_);
}

// False at the end of the stream or when nothing came within `timeout`.
bool EventStreamClient::fill(std::chrono::milliseconds timeout) {
    if (ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout leaves ended_ false, so the caller can tell a quiet stream from a finished one and
    // try again.
    if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // 0 is an orderly close and a negative value an error; both end the stream for good.
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, std::size_t(n));
    return true;
}

std::optional<StreamEvent> EventStreamClient::next(std::chrono::milliseconds timeout) {
    // One deadline for the whole call, so that comments or partial events trickling in do not
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // An event ends at an empty line; an event cut off by the end of the stream is no event.
        for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
            // The block keeps the first of the two newlines, so its last line is terminated as
            // well. For "id: 4\ndata: x\n\n" `end` is 13: the block takes 14 characters and 15 are
            // erased.
            const std::string block = buffer_.substr(0, end + 1);
            buffer_.erase(0, end + 2);
            StreamEvent event;
            bool any = false;
            std::size_t at = 0;
            for (std::size_t nl; (nl = block.find('\n', at)) != std::string::npos; at = nl + 1) {
                const std::string line = block.substr(at, nl - at);
                if (line.empty() || line[0] == ':') continue;
                const std::size_t colon = line.find(':');
                const std::string field = line.substr(0, colon);
                // A line without a colon is a field name with an empty value.
                std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
                // Just one space after the colon belongs to the syntax; further ones are part of
                // the value.
                if (!value.empty() && value[0] == ' ') value.erase(0, 1);
                if (field == "id") event.id = value, any = true;
                if (field == "retry" && !value.empty() &&
                    value.find_first_not_of("0123456789") == std::string::npos)
                    retry_ = std::stol(value);
                if (field == "event") event.type = value, any = true;
                if (field == "data") {
                    // Several data lines make one text: "a" and then "b" give "a\nb".
                    event.data += (event.data.empty() ? "" : "\n") + value;
                    any = true;
                }
            }
            // A block of comments or only a "retry" is no event, so the search goes on, though
            // retry_ has been updated.
            if (any) return event;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Checked after the buffer has been searched, so even a timeout of 0 returns an event that
        // is already there.
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
}

std::optional<StreamEvent> EventStreamClient::next(const std::string& type,
                                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Raised to 0 once the deadline has passed; events already buffered are still looked
        // through before giving up.
        std::optional<StreamEvent> event = next(std::max(left, std::chrono::milliseconds(0)));
        if (!event || event->type == type) return event;
    }
}

std::string HttpReply::header(const std::string& name) const {
    for (const auto& [field, value] : headers) {
        // The map's keys are case-sensitive, so a plain lookup would miss "retry-after" for
        // "Retry-After".
        if (beast::iequals(field, name)) return value;
    }
    return {};
}

std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    if (body.empty()) return out;
    // The empty piece after a reply's last "\n" is no line of it here.
    std::string_view text = body;
    if (text.back() == '\n') text.remove_suffix(1);
    // Copied into strings, so the result does not depend on `body` staying alive.
    protocol::forEachReplyLine(text, [&out](std::string_view line) { out.emplace_back(line); });
    return out;
}

ListeningSocket::ListeningSocket() {
    // Inherited by the servers started while it lives: no close-on-exec.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    socklen_t size = sizeof at;
    // `at` has port 0, so bind picks a free one and getsockname writes it back into `at`.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(at.sin_port);
}

ListeningSocket::~ListeningSocket() {
    ::close(fd_);
}

// The shell copies the socket to descriptor 3 and execs its arguments. The last "sh" becomes $0,
// so the binary and options that ServerProcess appends are exactly "$@". With descriptor 7 the
// redirection reads 3<&7. Only the number is passed on, so this object must be alive when the
// server is started.
std::vector<std::string> ListeningSocket::handOver() const {
    // The shell's process id is the server's once it has exec'd it.
    return {"/bin/sh", "-c",
            "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$@\" 3<&" + std::to_string(fd_), "sh"};
}

}  // namespace kvtest
