// The protocol endpoint without HTTP: takes the body of a POST, checks it, runs it against the
// storage and gives the status and text of the reply. Refusals (4xx) are decided before
// anything reaches the storage; a storage failure is a 503, which clients retry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/protocol/CommandLine.h"
#include "server/service/StorageExecutor.h"

namespace kvserver {

struct Reply {
    int status = 200;
    std::string body;          // lines, each ending in "\n"
    std::string canvas;        // for the request log: the canvas id once it was found valid
    std::string_view command;  // for the request log: the command word once it was recognised
};

class Service {
  public:
    // Called exactly once per request, on whichever thread finished it.
    using Respond = std::function<void(Reply)>;

    Service(StorageExecutor& storage, Limits limits) : storage_(storage), limits_(limits) {}

    void handle(std::string body, Respond respond);

    // Search results are capped at this many canvas ids.
    static constexpr std::size_t kSearchLimit = 200;

  private:
    StorageExecutor& storage_;
    Limits limits_;
};

}  // namespace kvserver
