// What the server's end-to-end tests use to act as greedy or hostile clients: a raw socket that
// sends anything and reads at any pace, requests written by hand, large strokes, and the
// server's resident memory.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "server/storage/SqliteStorage.h"
#include "tests/e2e/server_e2e_util.h"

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

// The server's resident memory in KiB, from /proc.
inline long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A stroke of `points` points, so that a canvas of a few thousand strokes is megabytes.
inline KVStroke bigStroke(const std::string& user, std::int64_t client_time, int points) {
    KVStroke s = makeStroke(user, client_time);
    s.points_x.clear();
    s.points_y.clear();
    for (int i = 0; i < points; ++i) {
        s.points_x.push_back(100 + i % 97);
        s.points_y.push_back(200 + i % 89);
    }
    return s;
}

// Stores `strokes` strokes of `points` points each by `painter` on `canvas` of the SQLite file
// `db`, through the storage itself (before the server starts): quicker than as many requests.
inline void fillCanvas(const std::string& db, const std::string& canvas, const std::string& painter,
                       int strokes, int points) {
    auto storage = kvserver::makeSqliteStorage(db);
    auto connection = storage->connect();
    std::vector<kvserver::Change> batch;
    for (int i = 0; i < strokes; ++i) {
        kvserver::Change c;
        c.kind = kvserver::Change::Kind::Append;
        c.canvas = canvas;
        c.stroke = bigStroke(painter, 1000 + i, points);
        c.command = appendCommand(canvas, c.stroke);
        batch.push_back(std::move(c));
        if (batch.size() == 256 || i + 1 == strokes) {
            connection->apply(batch, 5000 + i);
            batch.clear();
        }
    }
}

}  // namespace kvtest
