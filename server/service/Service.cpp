#include "server/service/Service.h"

#include <utility>

namespace kvserver {

// The reply being built and whom to give it to, shared by the storage callbacks that may finish
// the request (a read and its failure path, a change's result); exactly one of them answers.
struct Service::Pending {
    Pending(Reply reply, Respond respond) : reply(std::move(reply)), respond(std::move(respond)) {}

    Reply reply;
    Respond respond;

    void answer() { respond(std::move(reply)); }

    // The one answer to a failed storage, whatever the handler had begun: nothing was changed,
    // and clients retry a 503. The log still names the canvas and the command.
    void storageFailed() {
        reply.status = 503;
        reply.body = "the storage failed; nothing was changed, try again\n";
        reply.content_type = kPlainText;
        answer();
    }

    // A change's reply: the strokes the user has not had yet and, when a stroke of another user
    // was deleted since, the line that makes the client reload the canvas.
    void caughtUp(std::optional<CatchUp> catchUp) {
        if (!catchUp) return storageFailed();
        protocol::appendStrokeReplies(reply.body, reply.canvas, catchUp->strokes);
        if (catchUp->deleted)
            protocol::appendDeleteReply(reply.body, reply.canvas, *catchUp->deleted);
        answer();
    }

    static std::function<void()> onFailure(const PendingPtr& pending) {
        return [pending] { pending->storageFailed(); };
    }
    static StorageExecutor::ChangeDone onChanged(const PendingPtr& pending) {
        return [pending](std::optional<CatchUp> catchUp) { pending->caughtUp(std::move(catchUp)); };
    }
};

void Service::handle(std::string body, Respond respond) {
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
    auto pending = std::make_shared<Pending>(std::move(reply), std::move(respond));
    switch (command.kind) {
        case CommandKind::Append:
        case CommandKind::Delete:
            return appendOrDelete(std::move(command), std::move(body), std::move(pending));
        case CommandKind::GetStrokes:
            return getStrokes(std::move(pending));
        case CommandKind::SearchCanvasList:
            return searchCanvasList(std::move(command.nickname), std::move(pending));
    }
}

void Service::appendOrDelete(Command command, std::string body, PendingPtr pending) {
    Change change;
    change.kind = command.kind == CommandKind::Append ? Change::Kind::Append : Change::Kind::Delete;
    change.canvas = std::move(command.canvas);
    change.stroke = std::move(command.stroke);
    change.command = std::move(body);
    storage_.change(std::move(change), Pending::onChanged(pending));
}

void Service::getStrokes(PendingPtr pending) {
    storage_.read(
        [this, pending](StorageConnection& connection) {
            Reply& reply = pending->reply;
            if (auto strokes = connection.strokes(reply.canvas)) {
                protocol::appendStrokeReplies(reply.body, reply.canvas, *strokes);
                return storage_.afterDurable([pending] { pending->answer(); });
            }
            // An unknown canvas is registered, so that searches find it from now on.
            Change registration;
            registration.canvas = reply.canvas;
            storage_.change(std::move(registration), Pending::onChanged(pending));
        },
        Pending::onFailure(pending));
}

void Service::searchCanvasList(std::string nickname, PendingPtr pending) {
    storage_.read(
        [this, pending, nickname = std::move(nickname)](StorageConnection& connection) {
            for (const std::string& id : connection.searchCanvases(nickname, kSearchLimit))
                protocol::appendCanvasIdReply(pending->reply.body, id);
            storage_.afterDurable([pending] { pending->answer(); });
        },
        Pending::onFailure(pending));
}

void Service::picture(std::string canvas, Respond respond) {
    Reply reply;
    reply.command = "picture";
    if (const std::string problem = canvasIdProblem(canvas); !problem.empty()) {
        reply.status = 404;
        reply.body = "not a canvas id: " + problem + "\n";
        return respond(std::move(reply));
    }
    reply.canvas = std::move(canvas);
    auto pending = std::make_shared<Pending>(std::move(reply), std::move(respond));
    // Only the canvas's number is read here, so that a reader never waits for a render.
    storage_.read(
        [this, pending](StorageConnection& connection) {
            Reply& reply = pending->reply;
            const auto seq = connection.sequence(reply.canvas);
            if (!seq) {
                reply.status = 404;
                reply.body = "no such canvas: " + reply.canvas + "\n";
                return pending->answer();
            }
            pictures_.request(
                reply.canvas, *seq, [pending](std::optional<CanvasPictures::Picture> picture) {
                    if (!picture) return pending->storageFailed();
                    Reply& reply = pending->reply;
                    reply.body = *picture->png;
                    reply.content_type = "image/png";
                    reply.headers.emplace_back(kPictureSeqHeader, std::to_string(picture->seq));
                    if (picture->stale) reply.headers.emplace_back(kPictureStaleHeader, "1");
                    pending->answer();
                });
        },
        Pending::onFailure(pending));
}

}  // namespace kvserver
