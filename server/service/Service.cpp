#include "server/service/Service.h"

#include <algorithm>
#include <utility>

#include "server/crypto/Digest.h"

namespace kvserver {

namespace {

// One piece of a canvas's strokes at `at`, after `after`, as reply lines: whether strokes may
// follow it (the piece was cut), and where they go on.
struct StrokePiece {
    std::string text;
    std::int64_t last = 0;
    bool cut = false;
};

StrokePiece readPiece(StorageConnection& connection, const std::string& canvas, const CanvasAt& at,
                      std::int64_t after) {
    const StrokePage page =
        connection.strokesAt(at, after, Service::kPieceStrokes, Service::kPieceBytes);
    StrokePiece piece;
    protocol::appendStrokeReplies(piece.text, canvas, page.strokes);
    std::size_t bytes = 0;
    for (const std::string& s : page.strokes) bytes += s.size();
    piece.last = page.last;
    piece.cut = page.strokes.size() == Service::kPieceStrokes || bytes >= Service::kPieceBytes;
    return piece;
}

// The pieces of a get_strokes reply after its first, or of a catch-up too long to hold: the
// canvas as it stood when the reply began, one piece at a time, each read when the connection
// has sent the one before and found room for it.
class StrokeStream final : public BodySource, public std::enable_shared_from_this<StrokeStream> {
  public:
    // `tail` follows the last piece.
    StrokeStream(StorageExecutor& storage, std::string canvas, CanvasAt at, std::int64_t after,
                 std::string tail = {})
        : storage_(storage),
          canvas_(std::move(canvas)),
          at_(at),
          after_(after),
          tail_(std::move(tail)) {}

    void next(std::function<void(std::optional<std::string>)> take) override {
        if (done_) return take(std::exchange(tail_, {}));
        auto self = shared_from_this();
        storage_.read(
            [self, take](StorageConnection& connection) {
                StrokePiece piece = readPiece(connection, self->canvas_, self->at_, self->after_);
                self->done_ = !piece.cut;
                self->after_ = piece.last;
                if (piece.text.empty()) return take(std::exchange(self->tail_, {}));
                take(std::move(piece.text));
            },
            [take] { take(std::nullopt); });
    }

  private:
    StorageExecutor& storage_;
    const std::string canvas_;
    const CanvasAt at_;
    std::int64_t after_;
    std::string tail_;
    bool done_ = false;
};

}  // namespace

// The reply being built and whom to give it to, shared by the storage callbacks that may finish
// the request (a read and its failure path, a change's result); exactly one of them answers.
struct Service::Pending {
    Pending(Reply reply, Respond respond, StorageExecutor& storage)
        : reply(std::move(reply)), respond(std::move(respond)), storage(storage) {}

    Reply reply;
    Respond respond;
    StorageExecutor& storage;  // for a catch-up read in pages
    ByteBudget::Hold room;     // asked for before a catch-up that may be held whole

    void answer() { respond(std::move(reply)); }

    // The one answer to a failed storage, whatever the handler had begun: nothing was changed,
    // and clients retry a 503. The log still names the canvas and the command.
    void storageFailed() {
        reply.status = 503;
        reply.body = "the storage failed; nothing was changed, try again\n";
        reply.content_type = kPlainText;
        reply.headers.clear();
        reply.kept.clear();
        answer();
    }

    // A change's reply: the strokes the user has not had yet and, when a stroke of another user
    // was deleted since, the line that makes the client reload the canvas.
    void caughtUp(std::optional<CatchUp> catchUp) {
        if (!catchUp) return storageFailed();
        if (catchUp->refused != Denial::None) return refuse(catchUp->refused);
        protocol::appendStrokeReplies(reply.body, reply.canvas, catchUp->strokes);
        std::string deleted;
        if (catchUp->deleted) protocol::appendDeleteReply(deleted, reply.canvas, *catchUp->deleted);
        if (catchUp->paged) {
            // The delete line comes last, as in a reply held whole.
            reply.source = std::make_shared<StrokeStream>(storage, reply.canvas, *catchUp->paged,
                                                          catchUp->paged_after, std::move(deleted));
        } else {
            reply.body += deleted;
        }
        if (room) {
            room.resize(reply.body.size());
            reply.held = std::move(room);
        }
        answer();
    }

    // A change refused, having changed nothing; whatever the handler had begun is not sent.
    void refuse(Denial why) {
        reply.status = 403;
        reply.body =
            why == Denial::NotOwner
                ? std::string(protocol::kUserIdTaken) + "\n"
                : "this stroke's key is stored under another secret; nothing was changed\n";
        reply.source.reset();
        reply.kept.clear();
        reply.headers.clear();
        answer();
    }

    // `whose` (the address, unless told) has had its share of `what` for now: 429, and the
    // seconds until it has more.
    void limited(const char* what, long wait, const char* whose = "from this address") {
        reply.status = 429;
        reply.body = std::string("too many ") + what + " " + whose + "; try again later\n";
        reply.retry_after = std::to_string(wait);
        answer();
    }

    // The caller's user id could not be checked now (the storage failed, or the address has had
    // its share of writes): nothing was done, and the client may try again shortly.
    void unchecked() {
        reply.status = 503;
        reply.body = "the user id cannot be checked now; nothing was sent, try again\n";
        reply.retry_after = std::string(1, '1');
        answer();
    }

    static std::function<void()> onFailure(const PendingPtr& pending) {
        return [pending] { pending->storageFailed(); };
    }
    static StorageExecutor::ChangeDone onChanged(const PendingPtr& pending) {
        return [pending](std::optional<CatchUp> catchUp) { pending->caughtUp(std::move(catchUp)); };
    }
};

Service::Service(StorageExecutor& storage, CanvasPictures& pictures, Limits limits,
                 ByteBudget& replies, std::string secret_key, ChangeHint changes,
                 PreviewSink previews)
    : storage_(storage),
      pictures_(pictures),
      limits_(limits),
      replies_(replies),
      changes_(std::move(changes)),
      secret_key_(std::move(secret_key)),
      writes_(limits.write_rate, limits.write_burst),
      searches_(limits.search_rate, limits.search_burst),
      previews_by_painter_(limits.preview_rate, limits.preview_rate),
      previews_by_canvas_(limits.preview_canvas_rate, limits.preview_canvas_rate),
      previews_(std::move(previews)) {}

std::string Service::credentialOf(const Caller& caller) const {
    if (caller.secret.empty()) return {};
    return kvcrypto::hmacSha256Hex(secret_key_, caller.secret);
}

void Service::handle(std::string body, const Caller& caller, Respond respond) {
    ParsedCommand parsed = parseCommandLine(body, limits_);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
        Reply reply;
        reply.status = refusal->status;
        reply.body = std::move(refusal->message) + "\n";
        respond(std::move(reply));
        return;
    }
    Command& command = std::get<Command>(parsed);
    Reply reply;
    reply.canvas = command.canvas;
    reply.command = commandWord(command.kind);
    auto pending = std::make_shared<Pending>(std::move(reply), std::move(respond), storage_);
    switch (command.kind) {
        case CommandKind::Append:
        case CommandKind::Delete:
            if (const long wait = writeWait(caller.address); wait > 0)
                return pending->limited("writes", wait);
            return appendOrDelete(std::move(command), std::move(body), credentialOf(caller),
                                  std::move(pending));
        case CommandKind::GetStrokes: {
            // Binding the user id and moving its delivery point are writes, and only the id's
            // owner makes them: a user named without a secret, a user id that is no user id, or
            // an address past its share of writes is answered as a client that names no user.
            std::string credential = credentialOf(caller);
            std::string user = caller.user;
            if (!user.empty() && (credential.empty() || !userIdProblem(user).empty() ||
                                  writeWait(caller.address) > 0))
                user.clear();
            return getStrokes(std::move(user), std::move(credential), std::move(pending));
        }
        case CommandKind::SearchCanvasList:
            if (const long wait = searches_.wait(caller.address); wait > 0)
                return pending->limited("searches", wait);
            return searchCanvasList(std::move(command.nickname), std::move(pending));
    }
}

void Service::appendOrDelete(Command command, std::string body, std::string credential,
                             PendingPtr pending) {
    Change change;
    change.credential = std::move(credential);
    change.kind = command.kind == CommandKind::Append ? Change::Kind::Append : Change::Kind::Delete;
    change.canvas = std::move(command.canvas);
    change.stroke = std::move(command.stroke);
    change.command = std::move(body);
    // Without room in the budget, every stroke of the catch-up is left to the reply's pieces,
    // which wait for room as they are sent.
    std::optional<ByteBudget::Hold> room = replies_.reserve(largestPiece(limits_.max_body));
    change.held_bytes = room ? kPieceBytes : 0;
    if (room) pending->room = std::move(*room);
    if (!changes_) return storage_.change(std::move(change), Pending::onChanged(pending));
    // The watchers' hint goes first: the change is committed, and they should not wait for the
    // painter's reply to be built.
    storage_.change(std::move(change), [this, pending](std::optional<CatchUp> catchUp) {
        if (catchUp) changes_(pending->reply.canvas, catchUp->seq);
        pending->caughtUp(std::move(catchUp));
    });
}

// The reply shows the canvas as it stood at one sequence number. When the request names its
// user with its secret, the id is bound to that secret if nobody had it yet, and that user's
// delivery point is moved to that number before the first byte is sent, so that the user's
// next append is answered with what came since rather than the whole canvas again; the point
// never moves back. An id that is another's is refused before anything is sent.
void Service::getStrokes(std::string user, std::string credential, PendingPtr pending) {
    storage_.read(
        [this, pending, user = std::move(user),
         credential = std::move(credential)](StorageConnection& connection) mutable {
            Reply& reply = pending->reply;
            std::optional<CanvasAt> at = connection.canvasAt(reply.canvas);
            // An unknown canvas is empty and stays unknown: its first change makes it, so that
            // reading canvases costs no storage. Every page of a known one reads it as it stood
            // at `at->seq`, so that is the number the client starts its change stream from,
            // however long the pages take. A canvas whose text is kept is sent from memory, as
            // it stands at that number or a later one.
            std::optional<ReplyTexts::Text> text;
            if (at) text = texts_.replyAt(connection, reply.canvas, *at);
            if (text) {
                at->seq = text->seq;
                reply.kept = std::move(text->pieces);
                reply.chunked = true;
            }
            reply.headers.emplace_back(protocol::kSeqHeader, at ? std::to_string(at->seq) : "0");
            if (at && !text) {
                // The first piece is built here only when the budget has room for it; else
                // every piece comes from the stream, each once there is room.
                std::int64_t after = 0;
                bool cut = true;
                if (auto room = replies_.reserve(largestPiece(limits_.max_body))) {
                    StrokePiece first = readPiece(connection, reply.canvas, *at, 0);
                    reply.body = std::move(first.text);
                    room->resize(reply.body.size());
                    reply.held = std::move(*room);
                    after = first.last;
                    cut = first.cut;
                }
                if (cut)
                    reply.source =
                        std::make_shared<StrokeStream>(storage_, reply.canvas, *at, after);
            }
            // What the reply shows must be on disk before it goes out; a delivery point moved
            // below is a change of its own, answered only once synced. A user named with its
            // secret binds its id here even on an unknown canvas, before the id shows anywhere.
            if (user.empty()) {
                if (!at) return pending->answer();
                return storage_.afterDurable([pending] { pending->answer(); });
            }
            Change delivered;
            delivered.kind = Change::Kind::Deliver;
            delivered.canvas = reply.canvas;
            delivered.user = std::move(user);
            delivered.credential = std::move(credential);
            delivered.delivered = at ? at->seq : 0;
            // An id that is not the caller's is refused, so that its client makes another
            // before it writes. Should the point not move for a failed storage, the next append
            // is answered with the whole canvas, as for a client that names no user: the reply
            // is sound either way.
            storage_.change(std::move(delivered), [pending](std::optional<CatchUp> catchUp) {
                if (catchUp && catchUp->refused != Denial::None)
                    return pending->refuse(catchUp->refused);
                pending->answer();
            });
        },
        Pending::onFailure(pending));
}

void Service::ready(std::function<void(bool)> done) {
    storage_.probe(std::move(done));
}

void Service::searchCanvasList(std::string nickname, PendingPtr pending) {
    storage_.search(
        [this, pending, nickname = std::move(nickname)](StorageConnection& connection) {
            for (const std::string& id : connection.searchCanvases(nickname, kSearchLimit))
                protocol::appendCanvasIdReply(pending->reply.body, id);
            storage_.afterDurable([pending] { pending->answer(); });
        },
        Pending::onFailure(pending));
}

void Service::canvases(std::string_view query, const std::string& address, Respond respond) {
    std::string nickname;
    for (std::string_view rest = query; !rest.empty();) {
        const std::string_view pair = rest.substr(0, rest.find('&'));
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        if (pair.starts_with("nickname=")) nickname = protocol::percentDecoded(pair.substr(9));
    }
    Reply reply;
    reply.command = "canvases";
    auto pending = std::make_shared<Pending>(std::move(reply), std::move(respond), storage_);
    if (const long wait = searches_.wait(address); wait > 0)
        return pending->limited("searches", wait);
    storage_.search(
        [this, pending, nickname = std::move(nickname)](StorageConnection& connection) {
            std::string& body = pending->reply.body;
            for (const StorageConnection::FoundCanvas& found :
                 connection.searchCanvasRows(nickname, kSearchLimit)) {
                body += found.canvas;
                body += ' ';
                body += std::to_string(found.last_painted);
                body += ' ';
                body += found.painter.empty() ? std::string("-") : found.painter;
                body += '\n';
            }
            storage_.afterDurable([pending] { pending->answer(); });
        },
        Pending::onFailure(pending));
}

void Service::picture(std::string canvas, std::string_view query, Respond respond) {
    Reply reply;
    reply.command = "picture";
    if (const std::string problem = canvasIdProblem(canvas); !problem.empty()) {
        reply.status = 404;
        reply.body = "not a canvas id: " + problem + "\n";
        return respond(std::move(reply));
    }
    const std::variant<int, std::string> scale = CanvasPictures::scaleOf(query);
    if (const auto* problem = std::get_if<std::string>(&scale)) {
        reply.status = 400;
        reply.body = *problem + "\n";
        return respond(std::move(reply));
    }
    reply.canvas = std::move(canvas);
    auto pending = std::make_shared<Pending>(std::move(reply), std::move(respond), storage_);
    // Only the canvas's number is read here, so that a reader never waits for a render.
    storage_.read(
        [this, pending, scale = std::get<int>(scale)](StorageConnection& connection) {
            Reply& reply = pending->reply;
            const std::optional<CanvasAt> at = connection.canvasAt(reply.canvas);
            if (!at) {
                reply.status = 404;
                reply.body = "no such canvas: " + reply.canvas + "\n";
                return pending->answer();
            }
            pictures_.request(
                reply.canvas, at->seq,
                [pending](std::optional<CanvasPictures::Picture> picture) {
                    if (!picture) return pending->storageFailed();
                    Reply& reply = pending->reply;
                    reply.kept = {picture->png};
                    reply.content_type = "image/png";
                    reply.headers.emplace_back(protocol::kPictureSeqHeader,
                                               std::to_string(picture->seq));
                    if (picture->stale)
                        reply.headers.emplace_back(protocol::kPictureStaleHeader, "1");
                    pending->answer();
                },
                scale);
        },
        Pending::onFailure(pending));
}

void Service::checkIdentity(const std::string& user, const std::string& credential,
                            const std::string& address, Vouched done) {
    std::string key = user;
    key += '\n';  // in no user id, and in no credential (a hexadecimal digest)
    key += credential;
    {
        std::lock_guard lock(identities_mutex_);
        if (const auto it = identities_.find(key); it != identities_.end()) return done(it->second);
    }
    // Binding an id is a write, and checking one is as dear: the address's share of writes
    // bounds how many ids it can make the storage look at.
    if (writeWait(address) > 0) return done(std::nullopt);
    Change claim;
    claim.kind = Change::Kind::Claim;
    claim.user = user;
    claim.credential = credential;
    storage_.change(std::move(claim), [this, key = std::move(key),
                                       done = std::move(done)](std::optional<CatchUp> result) {
        if (!result) return done(std::nullopt);
        const bool owner = result->refused == Denial::None;
        {
            std::lock_guard lock(identities_mutex_);
            if (identities_.size() >= kMaxIdentities) identities_.clear();
            identities_.emplace(key, owner);
        }
        done(owner);
    });
}

void Service::vouch(const Caller& caller, Vouched done) {
    // As for a get_strokes: a user named without a secret is no user.
    if (caller.user.empty() || caller.secret.empty() || !userIdProblem(caller.user).empty())
        return done(false);
    checkIdentity(caller.user, credentialOf(caller), caller.address, std::move(done));
}

void Service::preview(std::string canvas, std::string body, const Caller& caller, Respond respond) {
    Reply reply;
    reply.command = protocol::kPreviewWord;
    if (const std::string problem = canvasIdProblem(canvas); !problem.empty()) {
        reply.status = 404;
        reply.body = "not a canvas id: " + problem + "\n";
        return respond(std::move(reply));
    }
    reply.canvas = canvas;
    ParsedPreview parsed = parsePreviewLine(body, canvas);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
        reply.status = refusal->status;
        reply.body = std::move(refusal->message) + "\n";
        return respond(std::move(reply));
    }
    const std::string& painter = std::get<protocol::Preview>(parsed).stroke.user_name;
    if (caller.user != painter) {
        reply.status = 403;
        reply.body = "a preview is drawn by the user the request names; nothing was sent\n";
        return respond(std::move(reply));
    }
    auto pending = std::make_shared<Pending>(std::move(reply), std::move(respond), storage_);
    // The id before the shares, so that nobody spends a painter's share in its name.
    checkIdentity(
        painter, credentialOf(caller), caller.address,
        [this, pending, painter, body = std::move(body)](std::optional<bool> owner) mutable {
            if (!owner) return pending->unchecked();
            if (!*owner) return pending->refuse(Denial::NotOwner);
            // The painter's bucket first: a painter over its share takes nothing of the
            // canvas's.
            const std::string& canvas = pending->reply.canvas;
            const char* whose = "from this painter";
            long wait = previews_by_painter_.wait(painter);
            if (wait == 0) {
                whose = "on this canvas";
                wait = previews_by_canvas_.wait(canvas);
            }
            if (wait > 0) {
                previews_limited_.fetch_add(1, std::memory_order_relaxed);
                return pending->limited("previews", wait, whose);
            }
            if (previews_) previews_(canvas, painter, std::move(body));
            pending->reply.status = 204;
            pending->answer();
        });
}

}  // namespace kvserver
