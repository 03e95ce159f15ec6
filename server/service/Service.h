// The protocol endpoint without HTTP: takes the body of a POST, checks it, runs it against the
// storage and gives the status and text of the reply. Refusals (4xx) are decided before
// anything reaches the storage; a storage failure is a 503, which clients retry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/protocol/CommandParser.h"
#include "server/service/ByteBudget.h"
#include "server/service/CanvasPictures.h"
#include "server/service/RateLimiter.h"
#include "server/service/ReplyTexts.h"
#include "server/service/StorageExecutor.h"

namespace kvserver {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A reply body made in pieces as the connection takes them, so that a large canvas is never held
// whole: the HTTP side asks for the next piece once it has sent the last one.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Calls `take` exactly once, on any thread, with the next piece: an empty piece ends the
    // body; nullopt means it cannot be finished (the storage failed), and the connection is
    // closed without the body's end so that the client sees an incomplete reply, never a short
    // one.
    virtual void next(std::function<void(std::optional<std::string>)> take) = 0;
};

struct Reply {
    int status = 200;
    std::string body;  // lines, each ending in "\n"
    // When not empty, the body in place of `body`: pieces kept elsewhere (a cached picture, a
    // canvas's reply text), sent as they are without a copy, each in one write.
    std::vector<std::shared_ptr<const std::string>> kept;
    // The body goes out in chunks, as a streamed one does, though its length is known: a reply
    // of a canvas's strokes has one framing however it was read.
    bool chunked = false;
    // When set, the body's pieces come from here (after `body`, which holds the first piece).
    std::shared_ptr<BodySource> source;
    std::string retry_after;   // the Retry-After header of a 429 or 503, empty for none
    std::string canvas;        // for the request log: the canvas id once it was found valid
    std::string_view command;  // for the request log: the command word once it was recognised
    std::string_view content_type = kPlainText;
    std::vector<std::pair<std::string_view, std::string>> headers;  // further header fields
    // The reply bytes' count in the server's budget, handed on to the connection that sends
    // them; empty for a reply that was built without asking for room.
    ByteBudget::Hold held;
};

// Who a request says it comes from, as its header fields name it: the user id the client speaks
// for (protocol::kUserHeader) and the profile's secret ("Authorization: Bearer"), either may be
// empty.
struct Caller {
    std::string user;
    std::string secret;
    std::string address;  // the client's address, for its share of writes
};

class Service {
  public:
    // Called exactly once per request, on whichever thread finished it.
    using Respond = std::function<void(Reply)>;

    // Each change made is hinted to `changes` (with its canvas and sequence number), when given.
    using ChangeHint = std::function<void(std::string_view canvas, std::int64_t seq)>;
    // Where previews go once accepted: the canvas, the painter's user id and the line as sent.
    using PreviewSink =
        std::function<void(std::string_view canvas, std::string_view painter, std::string line)>;
    // `secret_key` keys the hash under which callers' secrets are compared and stored; the
    // secrets themselves are kept nowhere. Replies that hold strokes are built within `replies`,
    // which outlives the service.
    Service(StorageExecutor& storage, CanvasPictures& pictures, Limits limits, ByteBudget& replies,
            std::string secret_key = {}, ChangeHint changes = {}, PreviewSink previews = {});

    // POST /: one command line, checked, then run by the handler of its command.
    void handle(std::string body, Respond respond) {
        handle(std::move(body), {}, std::move(respond));
    }
    void handle(std::string body, const Caller& caller, Respond respond);

    // Whether the storage can write now (GET /readyz): calls `done` once, on a storage thread.
    void ready(std::function<void(bool)> done);

    // A reply of strokes is built in pieces: each ends with the stroke that brings it to
    // kPieceBytes, or after kPieceStrokes strokes. A reply held whole, an append's catch-up,
    // holds at most kPieceBytes of strokes.
    static constexpr std::size_t kPieceBytes = 128 * 1024;
    static constexpr std::size_t kPieceStrokes = 4096;
    // About the most bytes one piece can be (the longest stroke may close it): the room asked
    // of the budget before a piece is built.
    static std::size_t largestPiece(std::size_t max_body) { return kPieceBytes + max_body; }
    // GET /canvas/<id>.png: the canvas's current picture; 404 for a canvas the server has not
    // seen. `canvas` is the id as it stands in the path, percent-decoded. Every picture names
    // the sequence number it shows (protocol::kPictureSeqHeader); one that may be older than the
    // canvas says so (protocol::kPictureStaleHeader). The query may ask for a scale
    // (CanvasPictures::scaleOf); one it cannot give is a 400.
    void picture(std::string canvas, std::string_view query, Respond respond);

    // GET /canvases?nickname=<percent-encoded nickname>: the search of search_canvas_list
    // (under the same share of searches an address has), one line a canvas, "<canvas id>
    // <server time of its last append, ms> <the painter it was found for, or ->"; a query
    // without a nickname is the search of "" (the latest canvases).
    void canvases(std::string_view query, const std::string& address, Respond respond);

    // Search results are capped at this many canvas ids.
    static constexpr std::size_t kSearchLimit = 200;

    // POST /canvas/<id>/preview: one preview line (CommandParser's parsePreviewLine) of that
    // canvas, drawn by the caller: its stroke's user_name is the user the request names, and
    // that id is the caller's as a write checks it. Nothing is stored; the line goes to the
    // preview sink and the reply is a 204 without a body. Over the painter's or the canvas's
    // share of previews: 429, and the line goes nowhere.
    void preview(std::string canvas, std::string body, const Caller& caller, Respond respond);
    // Previews refused for their painter's or their canvas's rate, since the start.
    std::uint64_t previewsLimited() const {
        return previews_limited_.load(std::memory_order_relaxed);
    }

    // Whether the caller is the user it names, as a write would find it: the id belongs to the
    // caller's secret, or to nobody yet and is bound to it now. A caller without a secret, or
    // naming no usable user id, is not. `done` runs once, on any thread: nullopt when that
    // cannot be told now (the storage failed, or the address has had its share of writes).
    // Used for a change stream's presence.
    using Vouched = std::function<void(std::optional<bool>)>;
    void vouch(const Caller& caller, Vouched done);

  private:
    // A request on its way through the storage threads (Service.cpp).
    struct Pending;
    using PendingPtr = std::shared_ptr<Pending>;

    // The handlers of the commands, each given the reply begun by handle().
    void appendOrDelete(Command command, std::string body, std::string credential,
                        PendingPtr pending);
    void getStrokes(std::string user, std::string credential, PendingPtr pending);
    // The keyed hash of a caller's secret, empty for none.
    std::string credentialOf(const Caller& caller) const;
    void searchCanvasList(std::string nickname, PendingPtr pending);

    // Seconds to wait before the address may write again; 0 when it may write now.
    long writeWait(const std::string& address) { return writes_.wait(address); }

    // The ownership rule of writes for (user, credential): answered from what this process has
    // learnt (an id's owner never changes once bound), else by a Claim through the storage,
    // which takes a write of the address's share. `done` as for vouch.
    void checkIdentity(const std::string& user, const std::string& credential,
                       const std::string& address, Vouched done);

    StorageExecutor& storage_;
    CanvasPictures& pictures_;
    Limits limits_;
    ByteBudget& replies_;
    ChangeHint changes_;
    std::string secret_key_;
    RateLimiter writes_;
    RateLimiter searches_;
    RateLimiter previews_by_painter_;
    RateLimiter previews_by_canvas_;
    std::atomic<std::uint64_t> previews_limited_{0};
    PreviewSink previews_;
    // (user id, credential) pairs whose check is known: whether the credential may act as the
    // id. Bounded: forgotten all at once when it grows past kMaxIdentities.
    static constexpr std::size_t kMaxIdentities = 100000;
    std::mutex identities_mutex_;
    std::unordered_map<std::string, bool> identities_;
    // The reply texts of the canvases read lately, within this many bytes.
    static constexpr std::size_t kReplyTextBytes = std::size_t(256) << 20;
    ReplyTexts texts_{kReplyTextBytes};
};

}  // namespace kvserver
