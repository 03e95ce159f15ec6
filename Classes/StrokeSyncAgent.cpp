#include "Classes/StrokeSyncAgent.h"

#include <utility>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/Settings.h"

namespace {

double now() {
    return foundation::Clock::current().secondsSince1970();
}

}  // namespace

StrokeSyncDelegate::~StrokeSyncDelegate() {
    foundation::NotificationQueue::defaultQueue().dequeueNotificationsFromSender(this);
}

void StrokeSyncDelegate::connection_didReceiveData(foundation::URLConnection&,
                                                   std::string_view data) {
    response.append(data);
}

void StrokeSyncDelegate::connectionDidFinishLoading(foundation::URLConnection&, long statusCode) {
    std::string reply = std::exchange(response, {});
    if (agent == nullptr) return;
    if (statusCode >= 200 && statusCode < 300) {
        agent->connectionDidFinishLoading(std::move(reply));
    } else if (statusCode >= 400 && statusCode < 500) {
        agent->connectionWasRefused(statusCode);
    } else {
        agent->connectionDidFailWithError();
    }
}

void StrokeSyncDelegate::connection_didFailWithError(foundation::URLConnection&,
                                                     const foundation::URLError&) {
    response.clear();
    if (agent != nullptr) agent->connectionDidFailWithError();
}

StrokeSyncAgent::StrokeSyncAgent()
    : ServerURL(foundation::settings().server_url),
      delegate(std::make_unique<StrokeSyncDelegate>()) {
    delegate->agent = this;
}

StrokeSyncAgent::~StrokeSyncAgent() {
    connection.reset();
    delegate->agent = nullptr;
}

void StrokeSyncAgent::queue_command(const std::string& command) {
    {
        std::lock_guard<std::recursive_mutex> guard(delegate->lock);
        foundation::debugLog("StrokeSyncAgent::queued_commands.size() : %d\n",
                             int(queued_commands.size()));
        queued_commands.push_back(command);
    }
    if (!requesting) {
        send_queued_command();
        return;
    }
    // A request older than the time-out is abandoned (and cancelled) and the head goes again.
    if (last_request_time + timeout < now()) {
        connectionDidFailWithError();
        send_queued_command();
    }
}

void StrokeSyncAgent::send_queued_command() {
    std::lock_guard<std::recursive_mutex> guard(delegate->lock);
    if (!queued_commands.empty()) send_command(queued_commands.front(), false);
}

void StrokeSyncAgent::dequeue_command() {
    std::lock_guard<std::recursive_mutex> guard(delegate->lock);
    if (!queued_commands.empty()) queued_commands.erase(queued_commands.begin());
}

void StrokeSyncAgent::send_command(const std::string& command, bool synchronous) {
    foundation::URLRequest request = foundation::URLRequest::requestWithURL(ServerURL);
    request.setTimeoutInterval(timeout);
    request.setHTTPMethod("POST");
    request.setHTTPBody(command);
    if (!synchronous) {
        connection = std::make_unique<foundation::URLConnection>(request, *delegate);
        requesting = true;
        last_request_time = now();
        return;
    }
    // A blocking reply answers no queued command: the queue and the request in flight stay as
    // they are, and a head left waiting by an earlier failure goes out once nothing is in flight.
    const std::optional<foundation::URLResponse> reply =
        foundation::URLConnection::sendSynchronousRequest(request);
    if (!reply || reply->statusCode < 200 || reply->statusCode >= 300) return;
    {
        std::lock_guard<std::recursive_mutex> guard(delegate->lock);
        read_reply(reply->body);
    }
    announce_reply();
    if (!requesting) send_queued_command();
}

void StrokeSyncAgent::clear_connection() {
    connection.reset();
    // What an abandoned request had received must not prefix the next reply.
    delegate->response.clear();
    requesting = false;
    last_request_time = 0.0;
}

void StrokeSyncAgent::connectionDidFailWithError() {
    clear_connection();
}

void StrokeSyncAgent::connectionDidFinishLoading(std::string reply) {
    clear_connection();
    {
        std::lock_guard<std::recursive_mutex> guard(delegate->lock);
        read_reply(reply);
    }
    announce_reply();
    dequeue_command();
    send_queued_command();
}

void StrokeSyncAgent::connectionWasRefused(long statusCode) {
    clear_connection();
    foundation::debugLog(
        "StrokeSyncAgent: the server refused the command at the head of the "
        "queue (HTTP %ld); it is dropped",
        statusCode);
    dequeue_command();
    send_queued_command();
}

int StrokeSyncAgent::get_response() const {
    if (canvas_should_be_refreshed) return 2;
    if (!returned_strokes.empty()) return 1;
    return 0;
}

void StrokeSyncAgent::append_stroke(const KVStroke& stroke) {
    queue_command(protocol::appendCommand(canvas->canvasID(), stroke));
}

void StrokeSyncAgent::delete_stroke(KVStroke& stroke) {
    stroke.points_x.clear();
    stroke.points_y.clear();
    queue_command(protocol::deleteCommand(canvas->canvasID(), stroke));
}

void StrokeSyncAgent::get_strokes_sync() {
    send_command(protocol::getStrokesCommand(canvas->canvasID()), true);
}

void StrokeSyncAgent::search_canvas_list(std::string nickname) {
    send_command(protocol::searchCanvasListCommand(canvas->canvasID(), nickname), true);
}

void StrokeSyncAgent::read_reply(std::string_view reply) {
    protocol::forEachReplyLine(reply, [this](std::string_view line) { read_line(line); });
}

void StrokeSyncAgent::read_line(std::string_view line) {
    switch (protocol::readReplyLine(line)) {
        case protocol::ReplyLine::Stroke:
            returned_strokes.emplace_back(line);
            break;
        case protocol::ReplyLine::Reload:
            canvas_should_be_refreshed = true;
            break;
        case protocol::ReplyLine::CanvasId:
            canvas_list.emplace_back(line);
            break;
        case protocol::ReplyLine::Nothing:
            break;
    }
}

void StrokeSyncAgent::announce_reply() {
    foundation::NotificationQueue::defaultQueue().enqueueNotification_postingStyle(
        foundation::Notification::notificationWithName_object(KVServerResponseGot, delegate.get()),
        foundation::PostingStyle::PostWhenIdle);
}
