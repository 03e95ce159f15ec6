// What the server's end-to-end tests drive: the real kelvaro-server binary, started on a free
// port of 127.0.0.1, and a keep-alive HTTP client that sends what the app's client sends.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/Process.h"

namespace kvtest {

class ServerProcess {
  public:
    // Starts kelvaro-server on `port` (0: a free one) with `args` (storage options and limits)
    // and waits for its "listening on" line; its request log goes to `log_file`.
    ServerProcess(const std::vector<std::string>& args, const std::string& log_file,
                  unsigned short port = 0);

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
    std::string retry_after;  // the Retry-After header, empty for none
    bool chunked = false;     // the body came in chunks
    std::vector<std::pair<std::string, std::string>> headers;  // as they came

    // The value of the first header field of that name (any case), "" when there is none.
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

// The lines of a reply body, each without its "\n".
std::vector<std::string> lines(const std::string& body);

}  // namespace kvtest
