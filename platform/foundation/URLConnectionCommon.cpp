// The parts of the HTTP client that do not depend on what carries the bytes, shared by every
// build: the observer of blocking requests and the reply's header fields.
#include <cctype>
#include <utility>

#include "platform/foundation/URLConnection.h"

namespace foundation {

namespace {

URLConnection::BlockingObserver& blockingObserver() {
    static URLConnection::BlockingObserver observer;
    return observer;
}

// Tells the observer of the end however the request ends.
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

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

URLConnection::BlockingObserver URLConnection::setBlockingObserver(BlockingObserver observer) {
    return std::exchange(blockingObserver(), std::move(observer));
}

std::optional<URLResponse> URLConnection::sendSynchronousRequest(const URLRequest& request) {
    const BlockingScope blocking;
    return exchangeBlocking(request);
}

std::optional<std::string> URLResponse::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (sameName(field, name)) return value;
    return std::nullopt;
}

}  // namespace foundation
