// The change streams' load: many watchers of kelvaro-server's canvases on one thread (epoll).
//   kelvaro-bench-live latency WATCH_PORTS POST_PORT WATCHERS CANVASES APPENDS
//     opens WATCHERS streams over CANVASES canvases ("live@0", ...), spread over the servers of
//     WATCH_PORTS (comma-separated), then posts APPENDS appends, one at a time, to POST_PORT,
//     each to the next canvas; for every watcher of that canvas it takes the time from the
//     append's reply to the event's arrival. Prints one JSON line: p50, p99, max in ms.
//   kelvaro-bench-live hold PORT WATCHERS CANVAS_PREFIX CANVASES
//     opens the streams and reads them, discarding, until standard input closes; prints
//     "watching N" once all are open and, at the end, how many events came and how many
//     streams the server ended. A line on standard input prints what came so far (changes,
//     previews and bytes of every stream together) as one JSON line.
//   kelvaro-bench-live paint PORT PAINTERS CANVAS_PREFIX SECONDS INTERVAL_MS
//     PAINTERS threads, each a painter of its own (named with a secret) on canvas
//     CANVAS_PREFIX<i>, post a preview every INTERVAL_MS for SECONDS: strokes of 20 previews of
//     4 new points each. Prints one JSON line: previews accepted and refused, and the bytes one
//     painter sent a second (whole requests, and the lines alone).
// Everything on 127.0.0.1; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "kelvaro-bench-live: %s: %s\n", message.c_str(), std::strerror(errno));
    std::exit(1);
}

int connectTo(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("connect to port " + std::to_string(port));
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) fail("send");
}

// A watcher: its socket, what it has read of its current line, whether its head has come.
struct Watcher {
    int fd = -1;
    int canvas = 0;
    bool head = false;
    bool counted = false;  // a watchers event came: the hub has it
    bool ended = false;
    bool in_change = false;  // an "id:" line came and its event has not ended
    std::string line;
    std::string head_bytes;
    long changes = 0;
    long previews = 0;
    long bytes = 0;
};

class Crowd {
  public:
    Crowd() : epoll_(epoll_create1(0)) {
        if (epoll_ < 0) fail("epoll_create1");
    }

    void open(unsigned short port, const std::string& canvas, int canvas_index) {
        Watcher w;
        w.fd = connectTo(port);
        w.canvas = canvas_index;
        sendAll(w.fd, "GET /canvas/" + canvas + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        watchers_.push_back(std::move(w));
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = watchers_.size() - 1;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, watchers_.back().fd, &e) != 0) fail("epoll_ctl");
    }

    // Reads what has come within `timeout_ms`; calls arrived(watcher index) for each change
    // event completed.
    template <class Arrived>
    void poll(int timeout_ms, Arrived arrived) {
        epoll_event events[256];
        const int n = epoll_wait(epoll_, events, 256, timeout_ms);
        for (int i = 0; i < n; ++i) {
            const std::size_t index = events[i].data.u64;
            Watcher& w = watchers_[index];
            char buffer[65536];
            const ssize_t got = recv(w.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                w.ended = true;
                epoll_ctl(epoll_, EPOLL_CTL_DEL, w.fd, nullptr);
                continue;
            }
            w.bytes += got;
            take(w, index, std::string_view(buffer, std::size_t(got)), arrived);
        }
    }

    bool allCounted() const {
        return std::all_of(watchers_.begin(), watchers_.end(),
                           [](const Watcher& w) { return w.counted; });
    }
    std::vector<Watcher>& watchers() { return watchers_; }

  private:
    template <class Arrived>
    void take(Watcher& w, std::size_t index, std::string_view bytes, Arrived& arrived) {
        if (!w.head) {
            w.head_bytes.append(bytes);
            const std::size_t end = w.head_bytes.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (w.head_bytes.compare(0, 12, "HTTP/1.1 200") != 0) {
                std::fprintf(stderr, "kelvaro-bench-live: a stream was refused: %.40s\n",
                             w.head_bytes.c_str());
                std::exit(1);
            }
            w.head = true;
            bytes = std::string_view(w.head_bytes).substr(end + 4);
            std::string rest(bytes);
            w.head_bytes.clear();
            return lines(w, index, rest, arrived);
        }
        lines(w, index, bytes, arrived);
    }

    template <class Arrived>
    void lines(Watcher& w, std::size_t index, std::string_view bytes, Arrived& arrived) {
        for (char c : bytes) {
            if (c != '\n') {
                if (w.line.size() < 16) w.line += c;  // the field name is all that matters
                continue;
            }
            if (w.line.empty()) {
                if (w.in_change) {
                    w.in_change = false;
                    ++w.changes;
                    arrived(index);
                }
            } else if (w.line.rfind("id: ", 0) == 0) {
                w.in_change = true;
            } else if (w.line.rfind("event: watchers", 0) == 0) {
                w.counted = true;
            } else if (w.line.rfind("event: preview", 0) == 0) {
                ++w.previews;
            }
            w.line.clear();
        }
    }

    int epoll_;
    std::vector<Watcher> watchers_;
};

// The reply to one request on a kept-alive connection, read whole; its status.
int readReply(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t at = got.find("Content-Length: ");
            const std::size_t length =
                at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
            if (got.size() >= end + 4 + length) return std::atoi(got.c_str() + 9);
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) fail("a connection closed before its reply");
        got.append(buffer, std::size_t(n));
    }
}

// One POST on a kept-alive connection; returns when its whole reply has been read.
void post(int fd, const std::string& body) {
    sendAll(fd,
            "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    if (readReply(fd) != 200) fail("an append was refused");
}

std::string appendBody(const std::string& canvas, long n) {
    std::string body = canvas;
    body += ": append:  client_time:";
    body += std::to_string(n);
    body +=
        " server_time:0 user_name:bench@20260101000000000"
        " pen_properties:color=ff2040a0,width=5,density=200 layer:1 points:";
    for (int p = 0; p < 12; ++p) {
        body += ' ';
        body += std::to_string(100 + 3 * p);
        body += '-';
        body += std::to_string(200 + 2 * p);
    }
    return body;
}

void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Reads until every watcher has been counted by its server, 60 s at most.
void settle(Crowd& crowd) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!crowd.allCounted()) {
        if (Clock::now() > deadline) fail("the streams did not all start");
        crowd.poll(100, [](std::size_t) {});
    }
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p / 100 * double(v.size())))];
}

int latency(int argc, char** argv) {
    if (argc != 7) return 2;
    std::vector<unsigned short> watch_ports;
    for (const char* p = argv[2]; *p;) {
        watch_ports.push_back(
            static_cast<unsigned short>(std::strtoul(p, const_cast<char**>(&p), 10)));
        if (*p == ',') ++p;
    }
    const auto post_port = static_cast<unsigned short>(std::atoi(argv[3]));
    const int watchers = std::atoi(argv[4]), canvases = std::atoi(argv[5]);
    const long appends = std::atol(argv[6]);
    // Each run paints canvases of its own, so that runs on one database stay apart.
    const std::string run =
        std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    const auto canvasName = [&](int c) { return "live" + run + "@" + std::to_string(c); };
    Crowd crowd;
    std::vector<int> per_canvas(std::size_t(canvases), 0);
    for (int i = 0; i < watchers; ++i) {
        crowd.open(watch_ports[std::size_t(i) % watch_ports.size()], canvasName(i % canvases),
                   i % canvases);
        ++per_canvas[std::size_t(i % canvases)];
    }
    settle(crowd);
    const int poster = connectTo(post_port);
    std::vector<double> ms;
    ms.reserve(std::size_t(appends) * std::size_t(watchers / canvases + 1));
    for (long n = 1; n <= appends; ++n) {
        const int canvas = int(n % canvases);
        post(poster, appendBody(canvasName(canvas), n));
        const Clock::time_point replied = Clock::now();
        int waiting = per_canvas[std::size_t(canvas)];
        const auto deadline = replied + std::chrono::seconds(10);
        while (waiting > 0 && Clock::now() < deadline) {
            crowd.poll(10, [&](std::size_t index) {
                if (crowd.watchers()[index].canvas != canvas) return;
                ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - replied).count());
                --waiting;
            });
        }
        if (waiting > 0) {
            std::fprintf(stderr, "kelvaro-bench-live: %d watchers did not get append %ld\n",
                         waiting, n);
            return 1;
        }
    }
    const double p50 = percentile(ms, 50), p99 = percentile(ms, 99),
                 max = ms.empty() ? 0 : ms.back();
    std::printf(
        "{\"watchers\":%d,\"canvases\":%d,\"appends\":%ld,\"samples\":%zu,"
        "\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f}\n",
        watchers, canvases, appends, ms.size(), p50, p99, max);
    return 0;
}

int hold(int argc, char** argv) {
    if (argc != 6) return 2;
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    const int watchers = std::atoi(argv[3]), canvases = std::atoi(argv[5]);
    Crowd crowd;
    for (int i = 0; i < watchers; ++i)
        crowd.open(port, std::string(argv[4]) + std::to_string(i % canvases), i % canvases);
    settle(crowd);
    std::printf("watching %d\n", watchers);
    std::fflush(stdout);
    long changes = 0;
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 0) > 0) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0) break;
            if (c == '\n') {
                long previews = 0, bytes = 0;
                for (const Watcher& w : crowd.watchers()) previews += w.previews, bytes += w.bytes;
                std::printf("{\"changes\":%ld,\"previews\":%ld,\"bytes\":%ld}\n", changes, previews,
                            bytes);
                std::fflush(stdout);
            }
        }
        crowd.poll(50, [&](std::size_t) { ++changes; });
    }
    long ended = 0;
    for (const Watcher& w : crowd.watchers()) ended += w.ended ? 1 : 0;
    std::printf("{\"watchers\":%d,\"changes\":%ld,\"ended\":%ld}\n", watchers, changes, ended);
    return 0;
}

int paint(int argc, char** argv) {
    if (argc != 7) return 2;
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    const int painters = std::atoi(argv[3]);
    const std::string prefix = argv[4];
    const auto seconds = std::chrono::seconds(std::atol(argv[5]));
    const auto interval = std::chrono::milliseconds(std::atol(argv[6]));
    std::atomic<long> accepted{0}, refused{0}, request_bytes{0}, line_bytes{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < painters; ++p) {
        threads.emplace_back([&, p] {
            // Not wrk's painters ("painter<N>@..."), whose ids are open to clients without a
            // secret.
            const std::string user = "previewer" + std::to_string(p) + "@20260101000000000";
            const std::string canvas = prefix + std::to_string(p);
            const std::string head = "POST /canvas/" + canvas +
                                     "/preview HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\n"
                                     "Kelvaro-User: " +
                                     user + "\r\nAuthorization: Bearer secret-of-" + user +
                                     "\r\nContent-Length: ";
            const int fd = connectTo(port);
            const Clock::time_point end = Clock::now() + seconds;
            Clock::time_point next = Clock::now();
            for (long n = 0; Clock::now() < end; ++n) {
                // A stroke of 20 previews, each with the 4 points gained since the last.
                const long stroke = n / 20, first = (n % 20) * 4;
                std::string line = canvas;
                line += ": preview: ";
                line += std::to_string(first);
                line += " client_time:";
                line += std::to_string(1000 + stroke);
                line += " server_time:0 user_name:";
                line += user;
                line += " pen_properties:color=ff2040a0,width=5,density=200 layer:1 points:";
                for (long i = first; i < first + 4; ++i) {
                    line += ' ';
                    line += std::to_string(100 + 3 * i);
                    line += '-';
                    line += std::to_string(200 + 2 * i);
                }
                std::string request = head;
                request += std::to_string(line.size());
                request += "\r\n\r\n";
                request += line;
                sendAll(fd, request);
                (readReply(fd) == 204 ? accepted : refused)++;
                request_bytes += long(request.size());
                line_bytes += long(line.size());
                next += interval;
                std::this_thread::sleep_until(next);
            }
            close(fd);
        });
    }
    for (std::thread& t : threads) t.join();
    const double per = double(painters) * double(seconds.count());
    std::printf(
        "{\"painters\":%d,\"previews\":%ld,\"refused\":%ld,"
        "\"request_bytes_per_second\":%.0f,\"line_bytes_per_second\":%.0f}\n",
        painters, accepted.load(), refused.load(), double(request_bytes) / per,
        double(line_bytes) / per);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    raiseFileLimit();
    const std::string mode = argc > 1 ? argv[1] : "";
    const int status = mode == "latency" ? latency(argc, argv)
                       : mode == "hold"  ? hold(argc, argv)
                       : mode == "paint" ? paint(argc, argv)
                                         : 2;
    if (status == 2) {
        std::fprintf(stderr,
                     "usage: kelvaro-bench-live latency WATCH_PORTS POST_PORT WATCHERS CANVASES "
                     "APPENDS\n       kelvaro-bench-live hold PORT WATCHERS CANVAS_PREFIX "
                     "CANVASES\n       kelvaro-bench-live paint PORT PAINTERS CANVAS_PREFIX "
                     "SECONDS INTERVAL_MS\n");
    }
    return status;
}
