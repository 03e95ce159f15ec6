// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request as it arrived and
// answers each with the next scripted reply (status, body, a delay, a hold until released, or
// a connection closed in the middle of the body, or an event stream that stays open and sends
// what the test pushes). One thread per connection; every connection is closed after its reply.
// Stopped and joined by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    // The value of the first field of that name (compared without case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    HttpReply() = default;
    HttpReply(int status_code, std::string reply_body)
        : status(status_code), body(std::move(reply_body)) {}

    int status = 200;
    std::string body;
    // Sent after the fixed ones; a Content-Type here replaces the fixed one.
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // waited before anything is sent
    bool held = false;                   // waits for releaseHeld() before anything is sent
    // Announces the whole body's length, sends only this many bytes of it, then closes.
    std::optional<std::size_t> cut_after;
    // Sends this many bytes of the body, then waits for releaseHeld() before the rest.
    std::optional<std::size_t> pause_after;
    // An event stream: "Content-Type: text/event-stream" and no length; after the body the
    // connection stays open and sends what pushToStreams() gives, until closeStreams().
    bool streamed = false;
};

class ScriptedHttpServer {
  public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();

    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    // "http://127.0.0.1:<port>/"
    std::string url() const;

    // Replies given to the next requests, in order; once they are used up, `fallback` answers.
    void script(std::vector<HttpReply> replies);
    void setFallback(HttpReply reply);
    // Every request whose target begins with the prefix gets this reply, before the script.
    void route(std::string targetPrefix, HttpReply reply);

    // Lets every held reply, present and future, go out.
    void releaseHeld();

    // Bytes for every stream open now; closing ends each of them (the client sees the end).
    void pushToStreams(const std::string& bytes);
    void closeStreams();
    std::size_t openStreams() const;

    std::vector<HttpRequest> requests() const;
    std::size_t requestCount() const;
    // The bodies of the requests that carry one: every request but the GETs (event streams).
    std::vector<std::string> bodies() const;

  private:
    void acceptLoop();
    void serve(int socket);
    void stream(int socket);
    HttpReply nextReply();

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool released_ = false;
    std::deque<HttpReply> script_;
    HttpReply fallback_;
    std::vector<std::pair<std::string, HttpReply>> routes_;
    std::vector<HttpRequest> requests_;
    std::vector<int> sockets_;
    struct StreamOut {
        std::deque<std::string> bytes;
        bool closing = false;
    };
    std::map<int, StreamOut> streams_;  // by socket

    std::vector<std::thread> connections_;
};

}  // namespace testsupport
