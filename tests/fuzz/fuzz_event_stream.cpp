// The event stream reader on any bytes: no crash, and the same events and last id whether the
// bytes come at once or cut into pieces (the first byte chooses the cuts).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/EventStreamReader.h"

namespace {

struct Seen {
    std::vector<foundation::StreamEvent> events;
    std::string lastID;
};

Seen readInPieces(std::string_view bytes, std::size_t piece) {
    foundation::EventStreamReader reader("start");
    Seen seen;
    const auto keep = [&](const foundation::StreamEvent& e) {
        seen.events.push_back(e);
        return true;
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (reader.read(bytes.substr(at, piece), keep) !=
            foundation::EventStreamReader::Result::Read)
            std::abort();
    }
    seen.lastID = reader.lastEventID();
    return seen;
}

bool same(const Seen& a, const Seen& b) {
    if (a.lastID != b.lastID || a.events.size() != b.events.size()) return false;
    for (std::size_t i = 0; i < a.events.size(); ++i) {
        const foundation::StreamEvent &x = a.events[i], &y = b.events[i];
        if (x.id != y.id || x.type != y.type || x.data != y.data) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 7;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Seen whole = readInPieces(bytes, bytes.size() + 1);
    if (!same(whole, readInPieces(bytes, piece))) std::abort();
    for (const foundation::StreamEvent& e : whole.events) {
        if (e.type.empty()) std::abort();
    }
    return 0;
}
