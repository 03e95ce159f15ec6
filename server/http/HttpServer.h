// The HTTP side of kelvaro-server: Boost.Beast sessions on a fixed pool of I/O threads. Keep-alive,
// TCP_NODELAY, a time-out for reading a request and a longer one for an idle connection, a cap
// on open connections. Where a request goes is Routes.h's: POST / and GET /canvas/<id>.png go to
// the Service, GET /canvas/<id>/events is handed over to the change streams, GET /healthz
// answers "ok", anything else 404.
// Owns the acceptor and the I/O threads; the Service and the streams outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/service/Service.h"

namespace kvserver {

class WebApp;
namespace live {
class EventStreams;
}

struct HttpOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 8080;  // 0 takes a free port
    std::size_t threads = 1;
    std::size_t max_connections = 10000;  // beyond this, new connections are closed at once
    std::size_t max_body = std::size_t(1) << 20;
    std::chrono::milliseconds read_timeout{10000};  // for one whole request, once it began
    std::chrono::milliseconds idle_timeout{60000};  // between requests on a kept-alive connection
    bool log_requests = true;
    // The app for the browser at GET /; not owned, must outlive the server. Null: the one baked in.
    const WebApp* web = nullptr;
};

class HttpServer {
  public:
    // Binds and listens; throws std::system_error when the address cannot be taken.
    // Without `streams` the change streams' path is not found.
    HttpServer(HttpOptions options, Service& service, live::EventStreams* streams = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://HOST:PORT/" with the port actually bound.
    std::string url() const;

    // Serves until SIGTERM or SIGINT, then stops accepting, finishes the requests in flight
    // and closes the idle connections before it returns.
    void run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvserver
