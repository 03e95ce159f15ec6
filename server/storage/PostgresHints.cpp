#include "server/storage/PostgresHints_p.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Classes/Protocol.h"
#include "server/storage/PostgresConn_p.h"

namespace kvserver {

namespace {

using namespace pq;

// PostgreSQL refuses a NOTIFY payload of 8000 bytes or more.
constexpr std::size_t kMaxPayload = 7999;
// Previews waiting to be sent beyond this many are dropped: they are worth nothing late.
constexpr std::size_t kMaxWaitingPreviews = 256;

// The listening side of the hints: a connection of its own that LISTENs, on a thread that waits
// for the connection's socket or its wake-up pipe (a stop, or watcher counts to announce). A lost
// connection is opened again with a growing pause; what was said while it was away is unknown,
// so `lost` is called once it is back.
class PostgresHints final : public ChangeHints {
  public:
    PostgresHints(std::string conninfo, HintHandlers handlers)
        : conninfo_(std::move(conninfo)), handlers_(std::move(handlers)), token_(newToken()) {
        if (::pipe(wake_) != 0) throw StorageError("PostgreSQL: cannot make a pipe for LISTEN");
        listen();  // the first connection fails here, like the storage's own
        thread_ = std::thread([this] { loop(); });
    }
    ~PostgresHints() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    void announceWatchers(std::string_view canvas, std::size_t count,
                          const std::vector<std::string>& users) override {
        std::string payload = "w " + token_ + " " + std::to_string(count) + " " + hex(canvas);
        // User ids hold no space: they go as they are, while the payload stays under NOTIFY's
        // limit.
        for (const std::string& user : users) {
            if (payload.size() + 1 + user.size() >= kMaxPayload) break;
            payload += ' ';
            payload += user;
        }
        {
            std::lock_guard lock(mutex_);
            announcements_.push_back(std::move(payload));
        }
        wake();
    }

    void sharePreview(std::string_view canvas, std::string_view painter,
                      std::string_view line) override {
        std::string payload = "v " + token_ + " " + hex(canvas) + " ";
        payload += painter;
        payload += ' ';
        if (payload.size() + line.size() >= kMaxPayload) return;
        payload += line;
        {
            std::lock_guard lock(mutex_);
            if (previews_waiting_ >= kMaxWaitingPreviews) return;
            ++previews_waiting_;
            announcements_.push_back(std::move(payload));
        }
        wake();
    }

  private:
    static std::string newToken() {
        std::random_device random;
        char text[17];
        std::snprintf(text, sizeof text, "%08x%08x", random(), random());
        return text;
    }
    static std::string hex(std::string_view bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (const char c : bytes) {
            out += kDigits[(unsigned char)c >> 4];
            out += kDigits[(unsigned char)c & 15];
        }
        return out;
    }
    static std::optional<std::string> unhex(std::string_view hex) {
        if (hex.size() % 2 != 0) return std::nullopt;
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            // Unsigned, so that no sign is taken for a digit.
            unsigned byte = 0;
            const char* const pair = hex.data() + i;
            const auto [end, ec] = std::from_chars(pair, pair + 2, byte, 16);
            if (ec != std::errc() || end != pair + 2) return std::nullopt;
            out += char(byte);
        }
        return out;
    }
    template <class Number>
    static bool number(std::string_view text, Number& value) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size();
    }

    void wake() {
        const char byte = 0;
        const ssize_t n = ::write(wake_[1], &byte, 1);
        (void)n;
    }

    void listen() {
        Conn conn = connectTo(conninfo_);
        // Named, so that an operator can tell it from the storage's connections.
        run(conn.get(), "SET application_name = 'kelvaro-listen'");
        run(conn.get(), "LISTEN kelvaro_changes");
        conn_ = std::move(conn);
    }

    // Waits for the socket (none when negative) or the pipe, draining the pipe.
    void wait(int socket, int timeout_ms) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {socket, POLLIN, 0}};
        if (::poll(fds, socket < 0 ? 1 : 2, timeout_ms) > 0 && (fds[0].revents & POLLIN)) {
            char drained[64];
            const ssize_t n = ::read(wake_[0], drained, sizeof drained);
            (void)n;
        }
    }

    // Sends the waiting announcements; false when the connection failed.
    bool announce() {
        std::vector<std::string> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting.swap(announcements_);
            previews_waiting_ = 0;
        }
        for (const std::string& payload : waiting) {
            const char* values[1] = {payload.c_str()};
            const Result r(PQexecParams(conn_.get(), "SELECT pg_notify('kelvaro_changes', $1)", 1,
                                        nullptr, values, nullptr, nullptr, 0));
            if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return false;
        }
        return true;
    }

    void loop() {
        int pause_ms = 100;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            if (!conn_) {
                wait(-1, pause_ms);
                try {
                    listen();
                    pause_ms = 100;
                    handlers_.lost();
                } catch (const StorageError&) {
                    pause_ms = std::min(pause_ms * 2, 5000);
                }
                continue;
            }
            if (!announce()) {
                conn_.reset();
                continue;
            }
            wait(PQsocket(conn_.get()), 1000);
            if (PQconsumeInput(conn_.get()) != 1 || PQstatus(conn_.get()) != CONNECTION_OK) {
                conn_.reset();
                continue;
            }
            while (PGnotify* n = PQnotifies(conn_.get())) {
                deliver(n->extra);
                PQfreemem(n);
            }
        }
    }

    // "<seq> <canvas id in hexadecimal>" for a change, "w <process> <count> <canvas id in
    // hexadecimal>" and a " <user id>" for each of its users for a watcher count, "v <process>
    // <canvas id in hexadecimal> <painter> <preview line>" for a preview; anything else, and what
    // this process said itself, is ignored. A process that knows no users reads only the counts
    // that carry none.
    void deliver(std::string_view payload) {
        if (payload.starts_with("v ")) return deliverPreview(payload.substr(2));
        std::vector<std::string_view> words;
        for (std::size_t at = 0; at <= payload.size();) {
            const std::size_t space = std::min(payload.find(' ', at), payload.size());
            words.push_back(payload.substr(at, space - at));
            at = space + 1;
        }
        if (words.size() == 2) {
            std::int64_t seq = 0;
            const auto canvas = unhex(words[1]);
            if (canvas && number(words[0], seq)) handlers_.changed(*canvas, seq);
        } else if (words.size() >= 4 && words[0] == "w" && words[1] != token_) {
            std::size_t count = 0;
            const auto canvas = unhex(words[3]);
            if (!canvas || !number(words[2], count)) return;
            std::vector<std::string> users;
            for (std::size_t i = 4; i < words.size(); ++i) {
                if (protocol::userIdFault(words[i]) == protocol::IdFault::None)
                    users.emplace_back(words[i]);
            }
            handlers_.watchers(*canvas, words[1], count, std::move(users));
        }
    }

    void deliverPreview(std::string_view rest) {
        const std::size_t process = rest.find(' ');
        if (process == std::string_view::npos || rest.substr(0, process) == token_) return;
        rest.remove_prefix(process + 1);
        const std::size_t canvas_end = rest.find(' ');
        const std::size_t painter_end = rest.find(' ', canvas_end + 1);
        if (canvas_end == std::string_view::npos || painter_end == std::string_view::npos) return;
        const auto canvas = unhex(rest.substr(0, canvas_end));
        const std::string_view painter = rest.substr(canvas_end + 1, painter_end - canvas_end - 1);
        if (canvas && handlers_.preview)
            handlers_.preview(*canvas, painter, std::string(rest.substr(painter_end + 1)));
    }

    std::string conninfo_;
    HintHandlers handlers_;
    const std::string token_;
    Conn conn_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::string> announcements_;
    std::size_t previews_waiting_ = 0;  // of announcements_
    std::thread thread_;
};

}  // namespace

std::unique_ptr<ChangeHints> listenForPostgresHints(const std::string& conninfo,
                                                    HintHandlers handlers) {
    return std::make_unique<PostgresHints>(conninfo, std::move(handlers));
}

}  // namespace kvserver
