// What the fetch of one asynchronous connection answered, shared by the browser build's HTTP
// client (which starts fetches) and its run loop (which hands their reports to the delegates).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "platform/foundation/URLConnection.h"

namespace foundation {

struct URLConnection::Transfer {
    long status = 0;
    std::string fields;  // the reply's "name: value" lines, names in lower case
    URLError error;
};

// A fetch's end as the script reported it, waiting for the run loop; the fetch is known by its
// connection's run-loop id.
struct FetchReport {
    std::uint64_t id = 0;
    bool answered = false;  // a whole reply; otherwise `why` says what failed
    long status = 0;
    std::string body;
    std::string fields;
    std::string why;
};

std::deque<FetchReport>& fetchReports();

// The failure code of a fetch that got no whole reply, as the native client numbers "could
// not connect".
inline constexpr int FetchFailed = 7;

}  // namespace foundation
