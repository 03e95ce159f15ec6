#include "platform/foundation/URLConnection.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "platform/foundation/Curl_p.h"
#include "platform/foundation/RunLoop.h"

namespace foundation {

namespace {

bool fitsAHeader(const std::string& value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return !value.empty();
}

// Appends "Name: value" to the list; false when libcurl could not.
bool addHeader(curl::HeaderList& headers, const std::string& field) {
    curl_slist* list = curl_slist_append(headers.get(), field.c_str());
    if (list == nullptr) return false;
    headers.release();
    headers.reset(list);
    return true;
}

}  // namespace

void curl::initialize() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The easy handle with the request data it points at, which must outlive the transfer.
struct URLConnection::Transfer {
    curl::Easy easy;
    curl::HeaderList headers;
    std::string url;
    std::string method;
    std::string body;
    char error[CURL_ERROR_SIZE] = {};

    // Leaves `easy` null when libcurl cannot make a handle.
    explicit Transfer(const URLRequest& request)
        : url(request.url), method(request.httpMethod), body(request.httpBody) {
        curl::initialize();
        easy.reset(curl_easy_init());
        if (!easy) return;
        // A field with nothing after its colon removes libcurl's own "Expect: 100-continue".
        const ClientIdentity& who = request.identity;
        bool made = addHeader(headers, "Content-Type: text/plain; charset=utf-8") &&
                    addHeader(headers, "Expect:");
        if (made && fitsAHeader(who.user_header) && fitsAHeader(who.user_id))
            made = addHeader(headers, who.user_header + ": " + who.user_id);
        if (made && fitsAHeader(who.secret))
            made = addHeader(headers, "Authorization: Bearer " + who.secret);
        for (const std::string& field : request.headerFields) {
            if (made && fitsAHeader(field)) made = addHeader(headers, field);
        }
        if (!made) headers.reset();
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        if (method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            // The size first, so that the body is taken as bytes, zero bytes included.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
            if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (request.timeoutInterval > 0.0) {
            const double ms = std::ceil(request.timeoutInterval * 1000.0);
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms < 2147483647.0 ? long(ms) : 2147483647L);
        }
        if (request.idleTimeout > 0.0) {
            // Less than a byte a second for that long: the peer or the path is gone. Connecting
            // gets the same limit instead of libcurl's five minutes.
            const double s = std::ceil(request.idleTimeout);
            const long seconds = s < 86400.0 ? long(s) : 86400L;
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
            if (request.timeoutInterval <= 0.0)
                curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, seconds);
        }
    }

    URLError failure(CURLcode code) const {
        std::string text = curl_easy_strerror(code);
        if (error[0] != '\0') text += std::string(": ") + error;
        return URLError{int(code), std::move(text)};
    }

    long status() const {
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

URLConnection::URLConnection(const URLRequest& request, URLConnectionDelegate& delegate)
    : transfer_(std::make_unique<Transfer>(request)),
      delegate_(delegate),
      open_ended_(request.openEnded) {
    if (CURL* e = transfer_->easy.get()) {
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &URLConnection::collect);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(this));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &URLConnection::headerLine);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(this));
        curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(this));
    }
    id_ = RunLoop::main().attach(*this, transfer_->easy.get());
}

URLConnection::~URLConnection() {
    cancel();
}

std::optional<std::string> URLConnection::responseHeader(const std::string& name) const {
    curl_header* header = nullptr;
    if (!transfer_->easy ||
        curl_easy_header(transfer_->easy.get(), name.c_str(), 0, CURLH_HEADER, -1, &header) !=
            CURLHE_OK ||
        header == nullptr)
        return std::nullopt;
    return std::string(header->value);
}

void URLConnection::cancel() {
    if (id_ == 0) return;
    RunLoop::main().detach(std::exchange(id_, 0), transfer_->easy.get());
    pending_.clear();
    response_pending_ = false;
}

std::size_t URLConnection::collect(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<URLConnection*>(self)->pending_.append(data, size * count);
    return size * count;
}

// Called by libcurl for each header line, inside the run loop's libcurl call: the delegate is
// told later, from the dispatch. The blank line ends a header; one of an interim reply (1xx)
// is followed by the real one.
std::size_t URLConnection::headerLine(char* data, std::size_t size, std::size_t count, void* self) {
    auto* connection = static_cast<URLConnection*>(self);
    const std::string_view line(data, size * count);
    if ((line == "\r\n" || line == "\n") && !connection->response_told_ &&
        connection->transfer_->status() >= 200)
        connection->response_pending_ = true;
    return size * count;
}

void URLConnection::deliverResponse() {
    response_pending_ = false;
    response_told_ = true;
    delegate_.connection_didReceiveResponse(*this, transfer_->status());
}

void URLConnection::deliverData() {
    const std::string data = std::exchange(pending_, {});
    delegate_.connection_didReceiveData(*this, data);
}

// The last thing done with *this is the delegate call, which may destroy it.
void URLConnection::complete(int curlCode) {
    RunLoop::main().detach(std::exchange(id_, 0), transfer_->easy.get());
    pending_.clear();
    response_pending_ = false;
    if (curlCode == CURLE_OK) {
        delegate_.connectionDidFinishLoading(*this, transfer_->status());
    } else {
        delegate_.connection_didFailWithError(*this, transfer_->failure(CURLcode(curlCode)));
    }
}

}  // namespace foundation
