// The well-behaved client of the server hardening benchmark: COUNT requests of GET /healthz,
// one after another, each on a new connection from the local address FROM (so that a slow
// accept shows), and the 50th and 99th percentile of their times in milliseconds. A request
// that fails or takes more than 5 s counts as 5000 ms.
//   kelvaro-bench-probe PORT FROM COUNT      prints "p50 MS p99 MS failed N"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGiveUpMs = 5000;

// One GET /healthz; false when it failed or did not end within the give-up time.
bool probe(const sockaddr_in& from, const sockaddr_in& to) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(int(kGiveUpMs));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    bool ok = false;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            std::string got;
            char buffer[1024];
            while (got.find("\r\n\r\nok\n") == std::string::npos) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                pollfd p{fd, POLLIN, 0};
                if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, std::size_t(n));
            }
            ok = got.rfind("HTTP/1.1 200", 0) == 0 && got.find("\r\n\r\nok\n") != std::string::npos;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kelvaro-bench-probe PORT FROM COUNT\n");
        return 2;
    }
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(std::atoi(argv[1])));
    const long count = std::clamp(std::atol(argv[3]), 1L, 100000L);
    if (::inet_pton(AF_INET, argv[2], &from.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1) {
        std::fprintf(stderr, "kelvaro-bench-probe: bad address %s\n", argv[2]);
        return 2;
    }
    std::vector<double> ms;
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const bool ok = probe(from, to);
        double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!ok) {
            ++failed;
            took = kGiveUpMs;
        }
        ms.push_back(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))];
    };
    std::printf("p50 %.3f p99 %.3f failed %ld\n", at(0.50), at(0.99), failed);
    return 0;
}
