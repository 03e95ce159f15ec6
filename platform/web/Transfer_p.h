// What the fetch of one asynchronous connection reports, shared by the browser build's HTTP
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

// A fetch's progress as the script reported it, waiting for the run loop: the reply's header,
// a piece of its body, its end or its failure. The fetch is known by its connection's run-loop
// id.
struct FetchReport {
    enum class Kind { Response, Data, Done, Failed };
    std::uint64_t id = 0;
    Kind kind = Kind::Done;
    long status = 0;    // Response
    std::string bytes;  // Response: the fields; Data: the piece; Failed: why
};

std::deque<FetchReport>& fetchReports();

// The failure code of a fetch that got no whole reply, as the native client numbers "could
// not connect".
inline constexpr int FetchFailed = 7;

}  // namespace foundation
