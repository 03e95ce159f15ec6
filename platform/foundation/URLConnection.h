// The HTTP client on libcurl: a request and an asynchronous connection that reports to a
// delegate from the run loop. Nothing here blocks: the window never waits on the network. The
// client sets its own header fields on every request, "Content-Type: text/plain; charset=utf-8", an
// empty "Expect:" (no wait for a "100 Continue") and, from the request's identity, the user it
// speaks for (in the header field the identity names) and the profile's secret ("Authorization:
// Bearer"); callers set no header field. The body travels exactly as given, in both directions.
// Single-threaded: used on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation {

// Who this client's requests speak for; an empty field is not sent. A value that could not
// stand in a header field (a control character) is not sent either.
struct ClientIdentity {
    std::string user_id;
    std::string secret;  // never logged
    // The name of the header field that carries user_id, as the application's protocol names
    // it; without one the user is not named.
    std::string user_header;
};

struct URLRequest {
    std::string url;  // posted to as it stands
    std::string httpMethod = "GET";
    std::string httpBody;           // bytes, sent with POST
    double timeoutInterval = 60.0;  // seconds for the whole exchange; 0 or less: none
    // Seconds without a byte from the peer after which the exchange fails; 0 or less: no such
    // limit. For exchanges with no end in sight, whose whole-exchange time-out is none.
    double idleTimeout = 0.0;
    // An exchange that stays open for as long as the peer sends (an event stream): the run
    // loop does not count it among the requests it waits for to be quiet.
    bool openEnded = false;
    ClientIdentity identity;
    // Further header fields ("Name: value") that the platform layer's own requests need (the
    // event stream's Accept and Last-Event-ID); the application sets none.
    std::vector<std::string> headerFields;

    static URLRequest requestWithURL(std::string url) {
        URLRequest request;
        request.url = std::move(url);
        return request;
    }
    void setTimeoutInterval(double seconds) { timeoutInterval = seconds; }
    void setHTTPMethod(std::string method) { httpMethod = std::move(method); }
    void setHTTPBody(std::string body) { httpBody = std::move(body); }
    void setIdentity(ClientIdentity who) { identity = std::move(who); }
};

// A reply's status, body and header fields.
struct URLResponse {
    long statusCode = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // the reply's fields, in order

    // The value of the first field of that name, matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// Why no whole reply came: no connection, a time-out, a reply cut short, ...
struct URLError {
    int code = 0;  // the libcurl code
    std::string description;
};

class URLConnection;

// Receives a connection's progress, always from the run loop: connection_didReceiveResponse
// once the reply's header is whole, connection_didReceiveData zero or more times with
// successive pieces of the body, then exactly one of connectionDidFinishLoading (the reply is
// whole; its status is handed over) and connection_didFailWithError. Nothing arrives after
// cancel(). A delegate may cancel or destroy the connection from any callback.
class URLConnectionDelegate {
  public:
    // The status and header fields have arrived (readable through responseHeader from here on);
    // the body may follow for as long as the peer sends it.
    virtual void connection_didReceiveResponse(URLConnection&, long /*statusCode*/) {}
    virtual void connection_didReceiveData(URLConnection& connection, std::string_view data) = 0;
    virtual void connectionDidFinishLoading(URLConnection& connection, long statusCode) = 0;
    virtual void connection_didFailWithError(URLConnection& connection, const URLError& error) = 0;

  protected:
    ~URLConnectionDelegate() = default;
};

class URLConnection {
  public:
    // Starts the request at once and returns; the delegate is not owned and must outlive the
    // connection's activity (destroying the connection cancels it).
    URLConnection(const URLRequest& request, URLConnectionDelegate& delegate);
    ~URLConnection();

    URLConnection(const URLConnection&) = delete;
    URLConnection& operator=(const URLConnection&) = delete;

    // Stops the transfer; its delegate hears nothing more. Does nothing once it has ended.
    void cancel();

    // Started, and neither finished, failed nor cancelled.
    bool isActive() const { return id_ != 0; }
    bool isOpenEnded() const { return open_ended_; }
    // A header field of the reply (the first of that name, matched without regard to case),
    // from connection_didReceiveResponse on.
    std::optional<std::string> responseHeader(const std::string& name) const;

  private:
    friend class RunLoop;
    struct Transfer;  // the easy handle and what it points at

    void deliverResponse();
    void deliverData();
    void complete(int curlCode);
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t headerLine(char* data, std::size_t size, std::size_t count, void* self);
    // Progress for the delegate that the last libcurl call brought.
    bool hasProgress() const { return response_pending_ || !pending_.empty(); }

    std::unique_ptr<Transfer> transfer_;
    URLConnectionDelegate& delegate_;
    std::uint64_t id_ = 0;           // the run loop's name for it while active
    std::string pending_;            // body bytes received and not yet handed to the delegate
    bool response_pending_ = false;  // the header is whole and the delegate not yet told
    bool response_told_ = false;
    bool open_ended_ = false;
};

}  // namespace foundation
