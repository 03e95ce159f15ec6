/*
 * An HTTP server on the loopback address that gives tests prepared replies and records what it was
 * asked. One thread accepts connections, and each connection gets a thread that reads one request,
 * picks a reply, sends it and closes. A reply can be delayed, held, paused midway, cut short or
 * kept open as a stream that the test feeds. The queues, flags and socket lists are shared under
 * mutex_, and wake_ rouses waiting connections when the test releases them, pushes bytes, or
 * destroys the server.
 */
#include "tests/support/ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because std::tolower is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One send may take only part of the bytes, so the rest is offered again until none are left.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
// test process.
bool sendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(std::size_t(sent));
    }
    return true;
}

// Reads one request; false when the peer closed or sent something that is not HTTP.
bool readRequest(int socket, HttpRequest& request) {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd;
    // The whole buffer is searched after each read, so a blank line split across two reads is
    // still found.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        data.append(buffer, std::size_t(got));
    }
    std::size_t lineEnd = data.find("\r\n");
    const std::string requestLine = data.substr(0, lineEnd);
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 = requestLine.find(' ', space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) return false;
    request.method = requestLine.substr(0, space1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    std::size_t pos = lineEnd + 2;
    while (pos < headerEnd) {
        lineEnd = data.find("\r\n", pos);
        const std::string line = data.substr(pos, lineEnd - pos);
        pos = lineEnd + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
    // The reads above may already have taken in some of the body; the loop below fetches only what
    // is still short of Content-Length.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        request.body.append(buffer, std::size_t(got));
    }
    return true;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (sameName(field, name)) return value;
    }
    return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("test server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below, so servers in
    // parallel tests don't collide.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener_);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last: the socket is already listening, and the thread uses listener_.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Blocked threads are woken before they are joined: the socket shutdowns end pending reads and
// sends, wake_ ends the waits. The lock is dropped first because serve() needs it to finish. The
// acceptor is joined before connections_ is walked, since it appends to that list.
ScriptedHttpServer::~ScriptedHttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (std::thread& t : connections_) t.join();
}

std::string ScriptedHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Adds to the replies still queued; a request that matches no route uses up one.
void ScriptedHttpServer::script(std::vector<HttpReply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (HttpReply& r : replies) script_.push_back(std::move(r));
}

void ScriptedHttpServer::setFallback(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(reply);
}

// Routes are tried in the order added and are not used up, so a longer prefix must be added before
// a shorter one that covers it.
void ScriptedHttpServer::route(std::string targetPrefix, HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_.emplace_back(std::move(targetPrefix), std::move(reply));
}

void ScriptedHttpServer::releaseHeld() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No method here clears the flag, so held replies that come later go out without waiting.
        released_ = true;
    }
    wake_.notify_all();
}

std::vector<HttpRequest> ScriptedHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t ScriptedHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

std::vector<std::string> ScriptedHttpServer::bodies() const {
    std::vector<std::string> out;
    // requests() takes the lock and returns a copy; locking here as well would deadlock on the
    // same mutex.
    for (const HttpRequest& r : requests()) {
        if (r.method != "GET") out.push_back(r.body);
    }
    return out;
}

void ScriptedHttpServer::acceptLoop() {
    for (;;) {
        const int socket = ::accept(listener_, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        // A connection accepted while the destructor runs missed its round of shutdowns, so it is
        // closed here rather than served.
        if (socket < 0 || stopping_) {
            if (socket >= 0) ::close(socket);
            return;
        }
        sockets_.push_back(socket);
        connections_.emplace_back([this, socket] { serve(socket); });
    }
}

void ScriptedHttpServer::serve(int socket) {
    HttpRequest request;
    if (readRequest(socket, request)) {
        HttpReply reply;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Recorded before any waiting, so a test can see the request while its reply is still
            // held.
            requests_.push_back(request);
            const auto routed = std::find_if(routes_.begin(), routes_.end(), [&](const auto& r) {
                return request.target.rfind(r.first, 0) == 0;
            });
            if (routed != routes_.end()) {
                reply = routed->second;
            } else {
                reply = script_.empty() ? fallback_ : script_.front();
                if (!script_.empty()) script_.pop_front();
            }
            // Waiting gives up the mutex, so other connections go on. Only stopping cuts the delay
            // short; releaseHeld() does not.
            wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
            if (reply.held) wake_.wait(lock, [this] { return stopping_ || released_; });
        }
        // A reply's own Content-Type stands instead of the usual one.
        const bool typed = std::any_of(reply.headers.begin(), reply.headers.end(), [](auto& h) {
            return strcasecmp(h.first.c_str(), "Content-Type") == 0;
        });
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
        if (!typed)
            head += std::string("Content-Type: ") +
                    (reply.streamed ? "text/event-stream" : "text/plain") + "\r\n";
        head += "Connection: close\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        if (reply.streamed) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The entry is made before the head is sent, so a client that has seen the head
            // already receives what pushToStreams() adds.
            streams_[socket];
            head += "\r\n";
        } else {
            // The length is that of the full body even when cut_after shortens it: with 10 bytes
            // cut after 4, the client is promised 10, gets 4 and sees the connection close.
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        }
        std::string_view body =
            std::string_view(reply.body).substr(0, reply.cut_after.value_or(reply.body.size()));
        bool sent = sendAll(socket, head);
        if (sent && reply.pause_after) {
            const std::string_view first = body.substr(0, *reply.pause_after);
            body.remove_prefix(first.size());
            sent = sendAll(socket, first);
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || released_; });
        }
        if (sent) sent = sendAll(socket, body);
        if (sent && reply.streamed) stream(socket);
    }
    // Held to the end of the function, so the descriptor leaves sockets_ before its number can be
    // reused, and the destructor can't shut down a stranger's socket.
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(socket);
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

void ScriptedHttpServer::stream(int socket) {
    for (;;) {
        std::string bytes;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The reference stays valid while waiting, since only this connection's thread erases
            // the entry, after stream() returns.
            StreamOut& out = streams_[socket];
            // A client that hung up no longer counts as an open stream.
            const auto ready = [&] { return stopping_ || out.closing || !out.bytes.empty(); };
            while (!wake_.wait_for(lock, std::chrono::milliseconds(20), ready)) {
                char c;
                // Peeking leaves any data in place; 0 means the peer closed, while -1 with nothing
                // to read keeps the loop waiting.
                if (::recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
            }
            // Queued bytes go first: after two pushes and closeStreams(), both pieces are sent
            // before the stream ends here.
            if (out.bytes.empty()) return;
            bytes = std::move(out.bytes.front());
            out.bytes.pop_front();
        }
        // Sent without the lock, so a slow client doesn't hold up the others.
        if (!sendAll(socket, bytes)) return;
    }
}

void ScriptedHttpServer::pushToStreams(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [socket, out] : streams_) {
            if (!out.closing) out.bytes.push_back(bytes);
        }
    }
    wake_.notify_all();
}

void ScriptedHttpServer::closeStreams() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only marks the streams; each connection's own thread then drains its queue and removes
        // the entry.
        for (auto& [socket, out] : streams_) out.closing = true;
    }
    wake_.notify_all();
}

std::size_t ScriptedHttpServer::openStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t open = 0;
    for (const auto& [socket, out] : streams_) open += out.closing ? 0 : 1;
    return open;
}

}  // namespace testsupport
