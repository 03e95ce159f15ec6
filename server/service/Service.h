// The protocol endpoint without HTTP: takes the body of a POST, checks it, runs it against the
// storage and gives the status and text of the reply. Refusals (4xx) are decided before
// anything reaches the storage; a storage failure is a 503, which clients retry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/protocol/CommandLine.h"
#include "server/service/CanvasPictures.h"
#include "server/service/StorageExecutor.h"

namespace kvserver {

struct Reply {
    int status = 200;
    std::string body;          // lines, each ending in "\n"
    std::string canvas;        // for the request log: the canvas id once it was found valid
    std::string_view command;  // for the request log: the command word once it was recognised
    std::string_view content_type = "text/plain; charset=utf-8";
};

class Service {
  public:
    // Called exactly once per request, on whichever thread finished it.
    using Respond = std::function<void(Reply)>;

    Service(StorageExecutor& storage, Limits limits) : storage_(storage), limits_(limits) {}

    void handle(std::string body, Respond respond);
    // GET /canvas/<id>.png: the canvas's current picture; 404 for a canvas the server has not
    // seen. `canvas` is the id as it stands in the path, percent-decoded.
    void picture(std::string canvas, Respond respond);

    // Search results are capped at this many canvas ids.
    static constexpr std::size_t kSearchLimit = 200;

  private:
    StorageExecutor& storage_;
    Limits limits_;
    CanvasPictures pictures_;
};

}  // namespace kvserver
