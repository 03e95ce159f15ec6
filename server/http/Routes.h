// Which handler a request goes to, from its method and target alone: the route table of
// kelvaro-server, free of sockets so that it can be tested as a table. HttpServer calls it for
// every request it has read whole.
#pragma once

#include <string>
#include <string_view>

namespace kvserver {

struct Route {
    enum class Kind {
        Command,   // POST /: the body is one command line
        Picture,   // GET /canvas/<canvas id>.png
        Health,    // GET /healthz: the process answers
        Ready,     // GET /readyz: the storage can write
        NotFound,  // anything else, other methods on these paths included
    };
    Kind kind = Kind::NotFound;
    std::string canvas;  // Picture: the id as it stands in the path, percent-decoded
};

// Methods and targets are compared exactly, as they stand in the request line: no query is
// taken off, no case is folded. HEAD goes where GET goes.
Route route(std::string_view method, std::string_view target);

// The body of every NotFound reply.
inline constexpr std::string_view kNotFoundBody =
    "not found: this server answers POST /, GET /canvas/<canvas id>.png, GET /healthz and GET "
    "/readyz\n";

}  // namespace kvserver
