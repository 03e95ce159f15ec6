// A socket of the tests' own, for the server's end-to-end tests of what the harness's client
// would never send or would read at once: raw requests, replies read slowly or not at all, and
// the status of one request on a connection of its own. Everything stays on 127.0.0.0/8.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace kvtest {

// A socket of our own, for what the harness's client would never send or would read at once.
class RawConnection {
  public:
    // `receive_buffer`: a small one makes a reader that stops reading hold little in the kernel.
    RawConnection(unsigned short port, const std::string& from = "127.0.0.1",
                  int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += std::size_t(n);
        }
    }
    // What arrives until the server closes the connection or `quiet` passes without a byte;
    // at most `max_rate` bytes a second when it is not 0.
    std::string receive(std::chrono::milliseconds quiet, std::size_t max_rate = 0) {
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        char buffer[16384];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(quiet.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buffer, std::size_t(n));
            if (max_rate > 0) {
                const auto due = start + std::chrono::microseconds(out.size() * 1000000 / max_rate);
                std::this_thread::sleep_until(due);
            }
        }
        return out;
    }
    // What arrives until `end` is among it, the server closes the connection or `timeout`
    // passes.
    std::string receiveUntil(std::string_view end, std::chrono::milliseconds timeout) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[16384];
        while (out.find(end) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buffer, std::size_t(n));
        }
        return out;
    }
    // Whether the server closed the connection, as far as the bytes waiting show.
    bool closedByServer() {
        receive(std::chrono::milliseconds(50));
        return closed_;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

inline std::string request(const std::string& method, const std::string& target,
                           const std::string& body, const std::string& extra_headers = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
    if (!body.empty() || method == "POST")
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

inline std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The status of a reply ("HTTP/1.1 200 ..." gives 200), 0 when none came.
inline int statusOf(const std::string& reply) {
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
    return std::atoi(reply.substr(9, 3).c_str());
}

}  // namespace kvtest
