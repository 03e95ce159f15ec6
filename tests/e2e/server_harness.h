// What the server's end-to-end tests drive: the real kelvaro-server binary, started on a free
// port of 127.0.0.1, and a keep-alive HTTP client that sends what the app's client sends.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/Process.h"

namespace kvtest {

class ServerProcess {
  public:
    // Starts kelvaro-server on `port` (0: a free one) with `args` (storage options and limits)
    // and waits for its "listening on" line; its request log goes to `log_file`. `as`, when
    // given, is the command line that the server runs under (such as setpriv to another user).
    ServerProcess(const std::vector<std::string>& args, const std::string& log_file,
                  unsigned short port = 0, const std::vector<std::string>& as = {});

    unsigned short port() const { return port_; }
    Process& process() { return *process_; }
    // SIGTERM, then the exit status.
    int stop();

  private:
    std::unique_ptr<Process> process_;
    unsigned short port_ = 0;
};

struct HttpReply {
    int status = 0;
    std::string body;
    std::string retry_after;                     // the Retry-After header, empty for none
    bool chunked = false;                        // the body came in chunks
    std::map<std::string, std::string> headers;  // by the name as the server wrote it

    // The value of the header field of that name (any case), "" when there is none.
    std::string header(const std::string& name) const;
};

// The connection failed: refused, reset, or closed before a whole reply came.
class HttpFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class HttpClient {
  public:
    // `from`: the local address to connect from (any of 127.0.0.0/8), empty for the system's.
    explicit HttpClient(unsigned short port, std::string from = "");
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POST / with the body, as the app sends it: "Content-Type: text/plain; charset=utf-8",
    // an empty "Expect:". Throws HttpFailure when the connection fails.
    HttpReply post(const std::string& body);
    // POST <target> with the body, as post() does: for the paths other than "/".
    HttpReply postTo(const std::string& target, const std::string& body);
    HttpReply get(const std::string& target);
    // From now on every request names this user ("Kelvaro-User") and, when it is not empty,
    // carries this secret ("Authorization: Bearer"), as the app's client does.
    void identify(const std::string& user, const std::string& secret);
    // Any request, for the tests of what the server refuses.
    HttpReply send(const std::string& method, const std::string& target, const std::string& body);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One event of a change stream, as an EventSource client takes it.
struct StreamEvent {
    std::string id;  // empty when the event carries none
    std::string type = "message";
    std::string data;
};

// A client of a change stream over a socket of its own: sends the GET, reads the reply head,
// then takes events as they come. `receive_buffer` (bytes, 0 for the system's) makes a small
// window, for a reader that falls behind; `from` is the local address to connect from (any of
// 127.0.0.0/8), empty for the system's. `user` and `secret`, when not empty, name the client as
// the app's does ("Kelvaro-User", "Authorization: Bearer").
class EventStreamClient {
  public:
    EventStreamClient(unsigned short port, const std::string& target,
                      const std::string& last_event_id = {}, int receive_buffer = 0,
                      const std::string& from = {}, const std::string& user = {},
                      const std::string& secret = {});
    ~EventStreamClient();
    EventStreamClient(const EventStreamClient&) = delete;
    EventStreamClient& operator=(const EventStreamClient&) = delete;

    int status() const { return status_; }
    const std::string& head() const { return head_; }
    // The next whole event, comments skipped; nullopt once the stream has ended (ended() is
    // then true) or when nothing came within `timeout`.
    std::optional<StreamEvent> next(std::chrono::milliseconds timeout);
    // The next event whose type is `type`, skipping others.
    std::optional<StreamEvent> next(const std::string& type, std::chrono::milliseconds timeout);
    bool ended() const { return ended_; }
    // The last reconnection time the stream gave (its "retry:" field), in milliseconds.
    std::optional<long> retry() const { return retry_; }

  private:
    bool fill(std::chrono::milliseconds timeout);
    int fd_ = -1;
    int status_ = 0;
    std::string head_;
    std::string buffer_;
    bool ended_ = false;
    std::optional<long> retry_;
};

// A listening socket on a free port of 127.0.0.1 that outlives the servers started on it, as a
// service manager's does for socket activation.
class ListeningSocket {
  public:
    ListeningSocket();
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    unsigned short port() const { return port_; }
    // The command line (ServerProcess's `as`) that starts a server with this socket as its
    // descriptor 3, named by LISTEN_FDS and LISTEN_PID.
    std::vector<std::string> handOver() const;

  private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// The lines of a reply body, each without its "\n".
std::vector<std::string> lines(const std::string& body);

}  // namespace kvtest
