// The greedy clients of the server hardening benchmark, all from one local address, held until
// this program's standard input closes; prints "ready COUNT" once every connection was tried.
//   kelvaro-bench-hostile PORT FROM COUNT idle            connections that never send a byte
//   kelvaro-bench-hostile PORT FROM COUNT trickle         a request header, a byte every 500 ms
//   kelvaro-bench-hostile PORT FROM COUNT stop CANVAS     a get_strokes whose reply is never read
//   kelvaro-bench-hostile PORT spread COUNT crowd CANVAS  change streams of CANVAS, 64 from each
//                         address of 127.1.2.1 on, beside one idle connection from each of 1,000
//                         more addresses (127.0.2.1 on)
//   kelvaro-bench-hostile PORT FROM COUNT stop-events CANVAS   the canvas's change stream from
//                                                         its first change, never read
//   kelvaro-bench-hostile PORT FROM COUNT stop-append CANVAS   an append of a user new to the
//                                                         canvas (one per connection), its
//                                                         reply never read
// FROM is one address, or "spread": connection i comes from 127.0.(2 + i / 200).(1 + i % 200),
// as from many clients.
// Rounds of 500 ms: a trickling connection sends its next byte; an unread reply that the
// server cut is asked for again on a new connection. A connection the server refused or closed
// otherwise stays closed (a flood of connects is not what is measured). COUNT is at most 20000;
// everything stays on 127.0.0.0/8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Classes/Protocol.h"

namespace {

struct Target {
    sockaddr_in from{};
    sockaddr_in to{};
};

// The address of the i-th of many clients, from 127.(net).(2 + i / 200).(1 + i % 200).
in_addr_t spreadAddress(unsigned net, std::size_t i) {
    return htonl((127u << 24) | (net << 16) | ((2u + unsigned(i / 200)) << 8) |
                 (1u + unsigned(i % 200)));
}

int open(const Target& t, std::size_t i, bool spread, int receive_buffer) {
    sockaddr_in from = t.from;
    if (spread) from.sin_addr.s_addr = spreadAddress(0, i);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&t.to), sizeof t.to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed the connection (what it sent is read and dropped, unless `keep`).
bool closedByServer(int fd, bool keep) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (keep) return (p.revents & (POLLHUP | POLLERR)) != 0;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n <= 0;
}

bool stdinOpen() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) return true;
    char c;
    return ::read(STDIN_FILENO, &c, 1) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: kelvaro-bench-hostile PORT FROM COUNT idle|trickle|stop "
                     "[CANVAS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[3]);
    const std::string mode = argv[4];
    const bool stop = mode == "stop" || mode == "stop-events" || mode == "stop-append";
    if (count < 1 || count > 20000 || ((stop || mode == "crowd") && argc < 6) ||
        (mode != "idle" && mode != "trickle" && mode != "crowd" && !stop)) {
        std::fprintf(stderr, "kelvaro-bench-hostile: bad arguments\n");
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    Target t;
    t.from.sin_family = AF_INET;
    t.to.sin_family = AF_INET;
    t.to.sin_port = htons(std::uint16_t(port));
    const bool spread = std::string(argv[2]) == "spread";
    if ((!spread && ::inet_pton(AF_INET, argv[2], &t.from.sin_addr) != 1) ||
        ::inet_pton(AF_INET, "127.0.0.1", &t.to.sin_addr) != 1) {
        std::fprintf(stderr, "kelvaro-bench-hostile: bad address %s\n", argv[2]);
        return 2;
    }
    const std::string canvas = stop || mode == "crowd" ? argv[5] : "";
    const auto post = [](const std::string& body) {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // What connection i sends.
    const auto requestOf = [&](std::size_t i) -> std::string {
        if (mode == "trickle") return "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        if (mode == "stop") return post(canvas + ": get_strokes: ");
        if (mode == "crowd")
            return "GET /canvas/" + canvas + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (mode == "stop-events")
            return "GET /canvas/" + canvas + "/events?since=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (mode == "stop-append") {
            KVStroke s;
            s.user_name = "new" + std::to_string(i) + "@1";
            s.client_time = 1;
            s.points_x = {10, 11};
            s.points_y = {20, 21};
            return post(protocol::appendCommand(canvas, s));
        }
        return {};
    };
    const int receive_buffer = stop ? 4096 : 0;

    std::vector<int> fds(std::size_t(count), -1);
    std::vector<std::size_t> sent(fds.size(), 0);
    const auto connectOne = [&](std::size_t i) {
        fds[i] = open(t, i, spread, receive_buffer);
        sent[i] = 0;
        if (fds[i] >= 0 && stop) {
            const std::string request = requestOf(i);
            (void)::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
            sent[i] = request.size();
        }
    };
    if (mode == "crowd") {
        // The streams 64 to an address, then the idle crowd; the streams read what comes.
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Target one = t;
            one.from.sin_addr.s_addr = spreadAddress(1, i / 64);
            fds[i] = open(one, 0, false, 0);
            const std::string request = requestOf(i);
            if (fds[i] >= 0) (void)::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
        }
        for (std::size_t i = 0; i < 1000; ++i) fds.push_back(open(t, i, true, 0));
    } else {
        for (std::size_t i = 0; i < fds.size(); ++i) connectOne(i);
    }
    std::printf("ready %ld\n", count);
    std::fflush(stdout);
    while (stdinOpen()) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (mode == "idle" || (mode == "crowd" && i >= sent.size())) continue;
            if (fds[i] >= 0 && closedByServer(fds[i], stop)) {
                ::close(fds[i]);
                fds[i] = -1;
            }
            if (fds[i] < 0) {
                if (stop) connectOne(i);
                continue;
            }
            if (mode == "trickle") {
                // One byte of a header that never ends.
                const std::string request = requestOf(i);
                const char c = sent[i] < request.size() ? request[sent[i]] : 'x';
                if (::send(fds[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
            }
        }
    }
    for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    return 0;
}
