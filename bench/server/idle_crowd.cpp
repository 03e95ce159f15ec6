// Holds COUNT idle keep-alive connections to an HTTP server: each sends one GET and reads its
// reply, then sits there until this program's standard input closes. Prints "idle COUNT" when
// they are all open. For the server benchmark's idle crowd.
//   kelvaro-bench-idle HOST PORT COUNT PATH
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads one reply: the header, then Content-Length bytes of body.
bool readReply(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t at = got.find("Content-Length: ");
            const std::size_t length =
                at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
            if (got.size() >= end + 4 + length) return true;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        got.append(buffer, std::size_t(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kelvaro-bench-idle HOST PORT COUNT PATH\n");
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
        std::fprintf(stderr, "kelvaro-bench-idle: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    const int count = std::atoi(argv[3]);
    const std::string request =
        std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> open;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
            !readReply(fd)) {
            std::fprintf(stderr, "kelvaro-bench-idle: connection %d failed: %s\n", i,
                         std::strerror(errno));
            return 1;
        }
        open.push_back(fd);
    }
    std::printf("idle %d\n", count);
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    for (const int fd : open) close(fd);
    return 0;
}
