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
        Picture,   // GET /canvas/<canvas id>.png, with a query or without
        Canvases,  // GET /canvases?nickname=<nickname>: the search, a row of detail a canvas
        Events,    // GET /canvas/<canvas id>/events, with a query or without
        Preview,   // POST /canvas/<canvas id>/preview: the body is one preview line
        Health,    // GET /healthz: the process answers
        Ready,     // GET /readyz: the storage can write
        Metrics,   // GET /metrics: what the server counts, for the few addresses allowed
        WebApp,    // GET / and the files of the page: the app for the browser
        NotFound,  // anything else, other methods on these paths included
    };
    Kind kind = Kind::NotFound;
    // Picture, Events, Preview: the id as it stands in the path, percent-decoded.
    std::string canvas;
    std::string query;  // Events, Picture, Canvases: what follows the "?", as it stands
    std::string file;   // WebApp: the file's name, "" for the page
};

// Methods and paths are compared exactly, as they stand in the request line: no case is folded.
// A target in absolute form goes where its path goes. The change stream and the picture take
// their query along (the picture reads its scale from it); other paths take none. HEAD goes
// where GET goes.
Route route(std::string_view method, std::string_view target);

// The body of every NotFound reply.
inline constexpr std::string_view kNotFoundBody =
    "not found: this server answers POST /, POST /canvas/<canvas id>/preview, GET / (the app), "
    "GET /canvas/<canvas id>.png, GET /canvas/<canvas id>/events, "
    "GET /canvases?nickname=<nickname>, GET /healthz and "
    "GET /readyz\n";

}  // namespace kvserver
