// The HTTP side of kelvaro-server: Boost.Beast sessions on a fixed pool of I/O threads. Keep-alive,
// TCP_NODELAY, a time-out for reading a request and a longer one for an idle connection. Fair
// shares: a cap on open connections in all and per client address, with the last slots kept for
// addresses that hold none, and when every place is taken the connection idle longest closed
// for a new one; a cap on change streams per address; a cap on the bytes of unfinished bodies
// per address (client addresses as ClientAddress.h keys them, behind trusted proxies too); replies
// written in pieces, each of which must go out at a minimum rate, and a streamed reply's next
// piece made only when the last one is sent, within a cap on the reply bytes held in all.
// Where a request goes is Routes.h's: POST /, POST /canvas/<id>/preview and
// GET /canvas/<id>.png go to the Service, GET /canvas/<id>/events is handed over to the change
// streams (keeping its connection's share of its address until the stream ends), GET /healthz
// answers "ok", GET /readyz asks the storage, GET /metrics gives what the server counts to
// loopback and the operator's addresses (404 to anyone else), anything else 404. Every request
// is counted, and written to the access log when there is one.
// Owns the acceptor and the I/O threads; the Service, the streams, the metrics and the access
// log outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/http/AccessLog.h"
#include "server/http/ClientAddress.h"
#include "server/metrics/ServerMetrics.h"
#include "server/service/Service.h"

namespace kvserver {

class WebApp;
namespace live {
class SseStreams;
}

struct HttpOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 8080;  // 0 takes a free port
    std::size_t threads = 1;
    std::size_t max_connections = 10000;  // beyond this, new connections are closed at once
    std::size_t max_per_address = 64;     // open connections of one client address, not streams
    std::size_t max_streams_per_address = 32;  // change streams of one client address
    // How addresses are keyed for their shares, and which peers may name the client they
    // speak for.
    ClientAddresses clients;
    // The last of max_connections (at most a tenth of them) go only to addresses that hold no
    // connection yet.
    std::size_t reserved_for_new = 1000;
    std::size_t max_body = std::size_t(1) << 20;
    // Bytes of request bodies being received from one address at a time (their Content-Length,
    // or max_body for a chunked one); beyond it a request gets 503 at its header.
    std::size_t max_unfinished_per_address = std::size_t(16) << 20;
    // Each piece of a reply must be taken by the client at this many bytes per second (after a
    // grace of two seconds), else the connection is closed: a slow reader gets all of it, one
    // that stops reading is cut.
    std::size_t min_send_rate = 16384;
    // Reply bytes held by all connections together; while more are held, streamed replies wait
    // before their next piece.
    std::size_t max_queued_bytes = std::size_t(256) << 20;
    // The budget of those bytes, shared with the service and the change streams; not owned,
    // must outlive the server. Null: one of max_queued_bytes of the server's own.
    ByteBudget* budget = nullptr;
    std::chrono::milliseconds read_timeout{10000};  // for one whole request, once it began
    std::chrono::milliseconds idle_timeout{60000};  // between requests on a kept-alive connection
    bool log_requests = true;
    // One line per request in a standard form; not owned, must outlive the server. Null: none.
    const AccessLog* access_log = nullptr;
    // What the server counts; not owned, must outlive the server. Null: a count of its own.
    metrics::ServerMetrics* metrics = nullptr;
    // Clients besides loopback (as `clients` finds them, behind trusted proxies too) that may
    // read GET /metrics.
    std::vector<AddressRange> metrics_from;
    // On SIGTERM: how long the requests begun may take to finish before their connections are
    // cut, and after how long the change streams are told to reconnect.
    std::chrono::milliseconds drain{10000};
    std::chrono::milliseconds stream_retry{1000};
    // A listening socket handed over by whoever started the process (socket activation),
    // served instead of binding host and port; the server owns it from then on. -1: none.
    int listen_fd = -1;
    // The app for the browser at GET /; not owned, must outlive the server. Null: the one baked in.
    const WebApp* web = nullptr;
};

class HttpServer {
  public:
    // Binds and listens; throws std::system_error when the address cannot be taken.
    // Without `streams` the change streams' path is not found.
    HttpServer(HttpOptions options, Service& service, live::SseStreams* streams = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://HOST:PORT/" with the port actually bound.
    std::string url() const;

    // Serves until SIGTERM or SIGINT. Then it stops accepting, closes the idle connections,
    // tells every change stream to reconnect after a short while and closes it, and returns
    // once the requests in flight are answered, or after `drain` with their connections cut.
    // Requests that arrive whole after that are not served; the connections left go with the
    // server, which is destroyed after the storage's threads have stopped (their callbacks
    // may hold a connection).
    void run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvserver
