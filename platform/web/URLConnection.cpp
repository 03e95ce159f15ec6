// The HTTP client of the browser build. The asynchronous connection is a fetch of the page's
// script, whose header, pieces of body as they arrive and end (or failure) come back as
// browser tasks through kvweb_on_fetch_*, and wait there for the run loop. No request here
// holds the page's thread. It sets the same header fields as the native client, but "Expect",
// which browsers send by themselves when at all.
#include "platform/foundation/URLConnection.h"

#include <emscripten/emscripten.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/web/Bridge_p.h"
#include "platform/web/Transfer_p.h"

namespace foundation {

namespace {

bool fitsAHeader(const std::string& value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return !value.empty();
}

// The header fields, one "Name: value" a line: ours, then the platform layer's own ones of
// the request (an event stream's Accept and Last-Event-ID).
std::string headerFields(const URLRequest& request) {
    const ClientIdentity& who = request.identity;
    std::string fields = "Content-Type: text/plain; charset=utf-8\n";
    if (fitsAHeader(who.user_header) && fitsAHeader(who.user_id))
        fields += who.user_header + ": " + who.user_id + "\n";
    if (fitsAHeader(who.secret)) fields += "Authorization: Bearer " + who.secret + "\n";
    for (const std::string& field : request.headerFields)
        if (fitsAHeader(field)) fields += field + "\n";
    return fields;
}

// "name: value" lines as the script gives them, in order.
std::vector<std::pair<std::string, std::string>> fieldsOf(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        at = end + 1;
    }
    return out;
}

std::string takeBlock(std::uint8_t* block) {
    if (block == nullptr) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, block, sizeof length);
    std::string bytes(reinterpret_cast<const char*>(block + 4), length);
    std::free(block);
    return bytes;
}

}  // namespace

URLConnection::URLConnection(const URLRequest& request, URLConnectionDelegate& delegate)
    : transfer_(std::make_unique<Transfer>()), delegate_(delegate), open_ended_(request.openEnded) {
    id_ = RunLoop::main().attach(*this, nullptr);
    const auto ms = [](double seconds) {
        return seconds > 0.0 ? std::ceil(seconds * 1000.0) : 0.0;
    };
    kvweb_fetch_start(int(id_), request.url.c_str(), request.httpMethod.c_str(),
                      request.httpBody.data(), int(request.httpBody.size()),
                      headerFields(request).c_str(), ms(request.timeoutInterval),
                      ms(request.idleTimeout));
}

URLConnection::~URLConnection() {
    cancel();
}

// The fields are read as a whole reply's, with the same lookup.
std::optional<std::string> URLConnection::responseHeader(const std::string& name) const {
    URLResponse reply;
    reply.headers = fieldsOf(transfer_->fields);
    return reply.header(name);
}

void URLConnection::cancel() {
    if (id_ == 0) return;
    kvweb_fetch_cancel(int(id_));
    RunLoop::main().detach(std::exchange(id_, 0), nullptr);
    pending_.clear();
    response_pending_ = false;
}

void URLConnection::deliverResponse() {
    response_pending_ = false;
    response_told_ = true;
    delegate_.connection_didReceiveResponse(*this, transfer_->status);
}

void URLConnection::deliverData() {
    const std::string data = std::exchange(pending_, {});
    delegate_.connection_didReceiveData(*this, data);
}

// The last thing done with *this is the delegate call, which may destroy it.
void URLConnection::complete(int code) {
    RunLoop::main().detach(std::exchange(id_, 0), nullptr);
    pending_.clear();
    response_pending_ = false;
    if (code == 0) {
        delegate_.connectionDidFinishLoading(*this, transfer_->status);
    } else {
        delegate_.connection_didFailWithError(*this, transfer_->error);
    }
}

std::deque<FetchReport>& fetchReports() {
    static std::deque<FetchReport> reports;
    return reports;
}

}  // namespace foundation

// The script's reports, each a browser task of its own: queued, then handed over by the loop.
namespace {

void report(int fetch, foundation::FetchReport::Kind kind, long status, std::string bytes) {
    foundation::FetchReport r;
    r.id = std::uint64_t(fetch);
    r.kind = kind;
    r.status = status;
    r.bytes = std::move(bytes);
    foundation::fetchReports().push_back(std::move(r));
    foundation::RunLoop::main().socketReady(fetch, true, false);
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void kvweb_on_fetch_response(int fetch, int status, const char* fields) {
    report(fetch, foundation::FetchReport::Kind::Response, status, fields);
}

EMSCRIPTEN_KEEPALIVE void kvweb_on_fetch_data(int fetch, std::uint8_t* block) {
    report(fetch, foundation::FetchReport::Kind::Data, 0, foundation::takeBlock(block));
}

EMSCRIPTEN_KEEPALIVE void kvweb_on_fetch_done(int fetch) {
    report(fetch, foundation::FetchReport::Kind::Done, 0, {});
}

EMSCRIPTEN_KEEPALIVE void kvweb_on_fetch_failed(int fetch, const char* why) {
    report(fetch, foundation::FetchReport::Kind::Failed, 0, why);
}
}
