// The HTTP client of the browser build. The asynchronous connection is a fetch of the page's
// script, whose whole reply (or failure) comes back as a browser task through kvweb_on_fetch_*;
// the blocking request is a synchronous request, which holds the page's thread until the reply,
// with no event dispatched meanwhile. Both set the same header fields as the native client,
// but "Expect", which browsers send by themselves when at all.
#include "platform/foundation/URLConnection.h"

#include <emscripten/emscripten.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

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

// The header fields, one "Name: value" a line.
std::string headerFields(const ClientIdentity& who) {
    std::string fields = "Content-Type: text/plain; charset=utf-8\n";
    if (fitsAHeader(who.user_id)) fields += "Kelvaro-User: " + who.user_id + "\n";
    if (fitsAHeader(who.secret)) fields += "Authorization: Bearer " + who.secret + "\n";
    return fields;
}

std::string takeBlock(std::uint8_t* block) {
    if (block == nullptr) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, block, sizeof length);
    std::string bytes(reinterpret_cast<const char*>(block + 4), length);
    std::free(block);
    return bytes;
}

URLConnection::BlockingObserver& blockingObserver() {
    static URLConnection::BlockingObserver observer;
    return observer;
}

struct BlockingScope {
    BlockingScope() {
        if (blockingObserver()) blockingObserver()(true);
    }
    ~BlockingScope() {
        if (blockingObserver()) blockingObserver()(false);
    }
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;
};

}  // namespace

URLConnection::URLConnection(const URLRequest& request, URLConnectionDelegate& delegate)
    : transfer_(std::make_unique<Transfer>()), delegate_(delegate) {
    id_ = RunLoop::main().attach(*this, nullptr);
    const double timeout =
        request.timeoutInterval > 0.0 ? std::ceil(request.timeoutInterval * 1000.0) : 0.0;
    kvweb_fetch_start(int(id_), request.url.c_str(), request.httpMethod.c_str(),
                      request.httpBody.data(), int(request.httpBody.size()),
                      headerFields(request.identity).c_str(), timeout);
}

URLConnection::~URLConnection() {
    cancel();
}

std::optional<std::string> URLConnection::responseHeader(const std::string& name) const {
    std::string wanted;
    for (const char c : name) wanted += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::size_t at = 0;
    const std::string& f = transfer_->fields;
    while (at < f.size()) {
        std::size_t end = f.find('\n', at);
        if (end == std::string::npos) end = f.size();
        const std::string line = f.substr(at, end - at);
        if (line.size() > wanted.size() + 1 && line.compare(0, wanted.size(), wanted) == 0 &&
            line[wanted.size()] == ':')
            return line.substr(wanted.size() + (line[wanted.size() + 1] == ' ' ? 2 : 1));
        at = end + 1;
    }
    return std::nullopt;
}

void URLConnection::cancel() {
    if (id_ == 0) return;
    kvweb_fetch_cancel(int(id_));
    RunLoop::main().detach(std::exchange(id_, 0), nullptr);
    pending_.clear();
}

void URLConnection::deliverData() {
    const std::string data = std::exchange(pending_, {});
    delegate_.connection_didReceiveData(*this, data);
}

// The last thing done with *this is the delegate call, which may destroy it.
void URLConnection::complete(int code) {
    RunLoop::main().detach(std::exchange(id_, 0), nullptr);
    pending_.clear();
    if (code == 0) {
        delegate_.connectionDidFinishLoading(*this, transfer_->status);
    } else {
        delegate_.connection_didFailWithError(*this, transfer_->error);
    }
}

URLConnection::BlockingObserver URLConnection::setBlockingObserver(BlockingObserver observer) {
    return std::exchange(blockingObserver(), std::move(observer));
}

std::optional<URLResponse> URLConnection::sendSynchronousRequest(const URLRequest& request) {
    const BlockingScope blocking;
    int status = 0;
    std::uint8_t* block = kvweb_request_sync(request.url.c_str(), request.httpMethod.c_str(),
                                             request.httpBody.data(), int(request.httpBody.size()),
                                             headerFields(request.identity).c_str(), &status);
    if (block == nullptr) return std::nullopt;
    URLResponse response;
    response.statusCode = status;
    response.body = takeBlock(block);
    return response;
}

std::deque<FetchReport>& fetchReports() {
    static std::deque<FetchReport> reports;
    return reports;
}

}  // namespace foundation

// The script's reports, each a browser task of its own: queued, then handed over by the loop.
extern "C" {

EMSCRIPTEN_KEEPALIVE void kvweb_on_fetch_done(int fetch, int status, std::uint8_t* block,
                                              const char* fields) {
    foundation::FetchReport report;
    report.id = std::uint64_t(fetch);
    report.answered = true;
    report.status = status;
    report.body = foundation::takeBlock(block);
    report.fields = fields;
    foundation::fetchReports().push_back(std::move(report));
    foundation::RunLoop::main().socketReady(fetch, true, false);
}

EMSCRIPTEN_KEEPALIVE void kvweb_on_fetch_failed(int fetch, const char* why) {
    foundation::FetchReport report;
    report.id = std::uint64_t(fetch);
    report.why = why;
    foundation::fetchReports().push_back(std::move(report));
    foundation::RunLoop::main().socketReady(fetch, true, false);
}
}
