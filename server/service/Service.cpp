#include "server/service/Service.h"

#include <memory>

namespace kvserver {

namespace {

Reply storageFailure(Reply reply) {
    reply.status = 503;
    reply.body = "the storage failed; nothing was changed, try again\n";
    return reply;
}

}  // namespace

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

    // The respond function travels through the storage threads; one owner at a time.
    auto shared = std::make_shared<Respond>(std::move(respond));
    switch (command.kind) {
        case CommandKind::Append:
        case CommandKind::Delete: {
            Change change;
            change.kind =
                command.kind == CommandKind::Append ? Change::Kind::Append : Change::Kind::Delete;
            change.canvas = std::move(command.canvas);
            change.stroke = std::move(command.stroke);
            change.command = std::move(body);
            storage_.change(std::move(change), [reply = std::move(reply),
                                                shared](std::optional<CatchUp> caughtUp) mutable {
                if (!caughtUp) return (*shared)(storageFailure(std::move(reply)));
                protocol::appendStrokeReplies(reply.body, reply.canvas, caughtUp->strokes);
                if (caughtUp->deleted)
                    protocol::appendDeleteReply(reply.body, reply.canvas, *caughtUp->deleted);
                (*shared)(std::move(reply));
            });
            return;
        }
        case CommandKind::GetStrokes: {
            storage_.read(
                [this, reply, shared](StorageConnection& connection) mutable {
                    if (auto strokes = connection.strokes(reply.canvas)) {
                        protocol::appendStrokeReplies(reply.body, reply.canvas, *strokes);
                        return (*shared)(std::move(reply));
                    }
                    // An unknown canvas is registered, so that searches find it from now on.
                    Change registration;
                    registration.canvas = reply.canvas;
                    storage_.change(std::move(registration),
                                    [reply = std::move(reply),
                                     shared](std::optional<CatchUp> caughtUp) mutable {
                                        if (!caughtUp)
                                            return (*shared)(storageFailure(std::move(reply)));
                                        protocol::appendStrokeReplies(reply.body, reply.canvas,
                                                                      caughtUp->strokes);
                                        (*shared)(std::move(reply));
                                    });
                },
                [reply, shared]() mutable { (*shared)(storageFailure(std::move(reply))); });
            return;
        }
        case CommandKind::SearchCanvasList: {
            storage_.read(
                [reply, shared,
                 nickname = std::move(command.nickname)](StorageConnection& connection) mutable {
                    for (const std::string& id :
                         connection.searchCanvases(nickname, kSearchLimit)) {
                        protocol::appendCanvasIdReply(reply.body, id);
                    }
                    (*shared)(std::move(reply));
                },
                [reply, shared]() mutable { (*shared)(storageFailure(std::move(reply))); });
            return;
        }
    }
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
    auto shared = std::make_shared<Respond>(std::move(respond));
    storage_.read(
        [this, reply, shared](StorageConnection& connection) mutable {
            const auto strokes = connection.strokes(reply.canvas);
            if (!strokes) {
                reply.status = 404;
                reply.body = "no such canvas: " + reply.canvas + "\n";
                return (*shared)(std::move(reply));
            }
            reply.body = *pictures_.picture(reply.canvas, *strokes);
            reply.content_type = "image/png";
            (*shared)(std::move(reply));
        },
        [reply, shared]() mutable { (*shared)(storageFailure(std::move(reply))); });
}

}  // namespace kvserver
