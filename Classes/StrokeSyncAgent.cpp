#include "Classes/StrokeSyncAgent.h"
#include "Classes/StrokeSyncAgentFetch_p.h"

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

// Retry-After in whole seconds (the form our server and proxies send); nothing otherwise.
std::optional<std::chrono::milliseconds> retryAfter(const foundation::URLConnection& connection) {
    const std::optional<std::string> value = connection.responseHeader("Retry-After");
    if (!value || value->empty() || value->size() > 6) return std::nullopt;
    long seconds = 0;
    for (const char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    return std::chrono::seconds(seconds);
}

// The first line of a refusal, cut to a length a status line can show.
std::string firstLine(std::string_view reply) {
    std::string_view line = reply.substr(0, reply.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line.substr(0, 200));
}

}  // namespace

StrokeSyncDelegate::~StrokeSyncDelegate() {
    foundation::NotificationQueue::defaultQueue().dequeueNotificationsFromSender(this);
}

void StrokeSyncDelegate::connection_didReceiveData(foundation::URLConnection&,
                                                   std::string_view data) {
    response.append(data);
}

void StrokeSyncDelegate::connectionDidFinishLoading(foundation::URLConnection& connection,
                                                    long statusCode) {
    std::string reply = std::exchange(response, {});
    if (agent == nullptr) return;
    if (statusCode >= 200 && statusCode < 300) {
        agent->connectionDidFinishLoading(std::move(reply));
    } else if (statusCode == 408 || statusCode == 429) {
        agent->connectionWasThrottled(retryAfter(connection));
    } else if (statusCode >= 400 && statusCode < 500) {
        agent->connectionWasRefused(statusCode, reply);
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
    fetch_.reset();
    connection.reset();
    stream.reset();
    previewEnded();
    preview_connection.reset();
    delegate->agent = nullptr;
}

void StrokeSyncAgent::queue_command(const std::string& command) {
    {
        std::lock_guard<std::recursive_mutex> guard(delegate->lock);
        foundation::debugLog("StrokeSyncAgent::queued_commands.size() : %d\n",
                             int(queued_commands.size()));
        queued_commands.push_back(command);
    }
    queueChanged();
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
    if (!queued_commands.empty()) send_command(queued_commands.front());
}

void StrokeSyncAgent::dequeue_command() {
    {
        std::lock_guard<std::recursive_mutex> guard(delegate->lock);
        if (queued_commands.empty()) return;
        queued_commands.erase(queued_commands.begin());
    }
    queueChanged();
}

void StrokeSyncAgent::queueChanged() {
    if (queue_changed) queue_changed();
}

void StrokeSyncAgent::resume() {
    if (!requesting) send_queued_command();
    if (canvas_should_be_refreshed) announce_reply();
}

foundation::URLRequest StrokeSyncAgent::request_for(const std::string& command) {
    foundation::URLRequest request = foundation::URLRequest::requestWithURL(ServerURL);
    request.setTimeoutInterval(timeout);
    request.setHTTPMethod("POST");
    request.setHTTPBody(command);
    if (canvas != nullptr) request.setIdentity(canvas->clientIdentity());
    return request;
}

void StrokeSyncAgent::send_command(const std::string& command) {
    connection = std::make_unique<foundation::URLConnection>(request_for(command), *delegate);
    requesting = true;
    last_request_time = now();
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
    throttled = false;
    retry.failed([this] { resume(); });
}

void StrokeSyncAgent::connectionWasThrottled(std::optional<std::chrono::milliseconds> after) {
    clear_connection();
    throttled = true;
    retry.failed([this] { resume(); }, after);
}

void StrokeSyncAgent::connectionDidFinishLoading(std::string reply) {
    clear_connection();
    throttled = false;
    retry.succeeded();
    serverAnswered();
    ids_taken_in_a_row = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(delegate->lock);
        read_reply(reply);
    }
    announce_reply();
    dequeue_command();
    send_queued_command();
}

void StrokeSyncAgent::connectionWasRefused(long statusCode, std::string_view reply) {
    clear_connection();
    throttled = false;
    serverAnswered();
    if (protocol::isUserIdTaken(statusCode, reply) && replaceHeadsTakenUserID()) {
        // The head goes again under a fresh id: at once, and after the back-off should the
        // server take that one for another's too.
        if (++ids_taken_in_a_row > 1) return retry.failed([this] { resume(); });
        retry.succeeded();
        send_queued_command();
        return;
    }
    ids_taken_in_a_row = 0;
    retry.succeeded();
    last_refusal = "HTTP " + std::to_string(statusCode);
    if (const std::string why = firstLine(reply); !why.empty()) last_refusal += ": " + why;
    foundation::debugLog(
        "StrokeSyncAgent: the server refused the command at the head of the "
        "queue (%s); it is dropped",
        last_refusal.c_str());
    dequeue_command();
    send_queued_command();
}

bool StrokeSyncAgent::replaceHeadsTakenUserID() {
    if (canvas == nullptr || queued_commands.empty()) return false;
    const auto parts = protocol::splitCommandLine(queued_commands.front());
    const auto kind = parts ? protocol::commandKind(parts->word) : std::nullopt;
    if (kind != protocol::CommandKind::Append && kind != protocol::CommandKind::Delete)
        return false;
    replaceTakenUserID(KVStroke(parts->argument).user_name);
    return true;
}

// Every queued append and delete under the taken id follows it, so that a delete still names
// the stroke its append will store, and no command is ever dropped for its id.
void StrokeSyncAgent::replaceTakenUserID(const std::string& taken) {
    const std::string fresh = canvas->replaceTakenUserID(taken);
    foundation::debugLog("StrokeSyncAgent: the user id %s is taken; going on as %s", taken.c_str(),
                         fresh.c_str());
    {
        std::lock_guard<std::recursive_mutex> guard(delegate->lock);
        for (std::string& line : queued_commands) {
            const auto parts = protocol::splitCommandLine(line);
            if (!parts) continue;
            const auto kind = protocol::commandKind(parts->word);
            KVStroke stroke(parts->argument);
            if (stroke.user_name != taken) continue;
            stroke.user_name = fresh;
            if (kind == protocol::CommandKind::Append)
                line = protocol::appendCommand(parts->canvas, stroke);
            else if (kind == protocol::CommandKind::Delete)
                line = protocol::deleteCommand(parts->canvas, stroke);
        }
    }
    queueChanged();
}

int StrokeSyncAgent::get_response() const {
    if (canvas_should_be_refreshed) return 2;
    if (!returned_strokes.empty() || !deleted_strokes.empty()) return 1;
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

void StrokeSyncAgent::leaveCanvas() {
    returned_strokes.clear();
    forgetStream();
    canvas_should_be_refreshed = false;
    reload_retry.succeeded();
}

void StrokeSyncAgent::read_reply(std::string_view reply) {
    protocol::forEachReplyLine(reply, [this](std::string_view line) { read_line(line); });
}

// A stroke or reload line in the protocol's own form names its canvas ("<canvas id>: append:
// ..."); one that names another canvas than the one in use answers a command queued for an
// earlier canvas and must not land in this one. Lines of other shapes are read as they were.
void StrokeSyncAgent::read_line(std::string_view line) {
    const protocol::ReplyLine kind = protocol::readReplyLine(line);
    const auto ofAnotherCanvas = [&](protocol::CommandKind word) {
        if (canvas == nullptr) return false;
        const auto parts = protocol::splitCommandLine(line);
        return parts && protocol::commandKind(parts->word) == word &&
               parts->canvas != canvas->canvas_id;
    };
    switch (kind) {
        case protocol::ReplyLine::Stroke:
            if (!ofAnotherCanvas(protocol::CommandKind::Append))
                returned_strokes.emplace_back(line);
            break;
        case protocol::ReplyLine::Reload:
            if (!ofAnotherCanvas(protocol::CommandKind::Delete)) canvas_should_be_refreshed = true;
            break;
        case protocol::ReplyLine::CanvasId:
            canvas_list.emplace_back(line);
            break;
        case protocol::ReplyLine::Nothing:
            break;
    }
}

std::set<std::pair<std::string, std::int64_t>> StrokeSyncAgent::pendingDeletes() const {
    std::set<std::pair<std::string, std::int64_t>> keys;
    if (canvas == nullptr) return keys;
    for (const std::string& line : queued_commands) {
        const auto parts = protocol::splitCommandLine(line);
        if (!parts || parts->canvas != canvas->canvas_id ||
            protocol::commandKind(parts->word) != protocol::CommandKind::Delete)
            continue;
        const KVStroke stroke(parts->argument);
        keys.emplace(stroke.user_name, stroke.client_time);
    }
    return keys;
}

void StrokeSyncAgent::announce_reply() {
    foundation::NotificationQueue::defaultQueue().enqueueNotification_postingStyle(
        foundation::Notification::notificationWithName_object(KVServerResponseGot, delegate.get()),
        foundation::PostingStyle::PostWhenIdle);
}
