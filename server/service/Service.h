// The protocol endpoint without HTTP: takes the body of a POST, checks it, runs it against the
// storage and gives the status and text of the reply. Refusals (4xx) are decided before
// anything reaches the storage; a storage failure is a 503, which clients retry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/protocol/CommandLine.h"
#include "server/service/CanvasPictures.h"
#include "server/service/StorageExecutor.h"

namespace kvserver {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct Reply {
    int status = 200;
    std::string body;          // lines, each ending in "\n"
    std::string canvas;        // for the request log: the canvas id once it was found valid
    std::string_view command;  // for the request log: the command word once it was recognised
    std::string_view content_type = kPlainText;
    std::vector<std::pair<std::string_view, std::string>> headers;  // further header fields
};

class Service {
  public:
    // Called exactly once per request, on whichever thread finished it.
    using Respond = std::function<void(Reply)>;

    Service(StorageExecutor& storage, CanvasPictures& pictures, Limits limits)
        : storage_(storage), pictures_(pictures), limits_(limits) {}

    // POST /: one command line, checked, then run by the handler of its command.
    void handle(std::string body, Respond respond);
    // GET /canvas/<id>.png: the canvas's current picture; 404 for a canvas the server has not
    // seen. `canvas` is the id as it stands in the path, percent-decoded. Every picture names
    // the sequence number it shows (kPictureSeqHeader); one that may be older than the canvas
    // says so (kPictureStaleHeader).
    static constexpr std::string_view kPictureSeqHeader = "Kelvaro-Picture-Seq";
    static constexpr std::string_view kPictureStaleHeader = "Kelvaro-Picture-Stale";
    void picture(std::string canvas, Respond respond);

    // Search results are capped at this many canvas ids.
    static constexpr std::size_t kSearchLimit = 200;

  private:
    // A request on its way through the storage threads (Service.cpp).
    struct Pending;
    using PendingPtr = std::shared_ptr<Pending>;

    // The handlers of the commands, each given the reply begun by handle().
    void appendOrDelete(Command command, std::string body, PendingPtr pending);
    void getStrokes(PendingPtr pending);
    void searchCanvasList(std::string nickname, PendingPtr pending);

    StorageExecutor& storage_;
    CanvasPictures& pictures_;
    Limits limits_;
};

}  // namespace kvserver
