// The agent's fetch in the background: a canvas's strokes or a search, read as the reply
// arrives and handed over once it is whole.
#include "Classes/StrokeSyncAgentFetch_p.h"

#include <mutex>
#include <utility>

#include "Classes/KVCanvas.h"
#include "Classes/Protocol.h"

namespace {

// A sequence number as the server gives it: decimal digits only, else none.
std::string sequenceNumber(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->size() > 20) return {};
    for (const char c : *value) {
        if (c < '0' || c > '9') return {};
    }
    return *value;
}

// A refusal's body is read for its first line only.
constexpr std::size_t kRefusalBytes = 4096;

}  // namespace

StrokeSyncAgent::Fetch::Fetch(StrokeSyncAgent& agent, std::string command, FetchDone done,
                              int tries_left)
    : agent_(agent), command_(std::move(command)), done_(std::move(done)), tries_left_(tries_left) {
    const auto parts = protocol::splitCommandLine(command_);
    if (parts) results_.canvasID = std::string(parts->canvas);
    foundation::URLRequest request = agent_.request_for(command_);
    if (!agent_.fetch_as_.empty()) request.identity.user_id = agent_.fetch_as_;
    results_.user_id = request.identity.user_id;
    connection_ = std::make_unique<foundation::URLConnection>(request, *this);
}

void StrokeSyncAgent::Fetch::connection_didReceiveResponse(foundation::URLConnection& connection,
                                                           long statusCode) {
    reading_ = statusCode >= 200 && statusCode < 300;
    if (reading_)
        results_.seq = sequenceNumber(connection.responseHeader(std::string(protocol::kSeqHeader)));
}

// Every whole line is read at once; the piece after the last line end waits for the rest.
void StrokeSyncAgent::Fetch::connection_didReceiveData(foundation::URLConnection&,
                                                       std::string_view data) {
    if (!reading_) {
        if (refusal_.size() < kRefusalBytes)
            refusal_.append(data.substr(0, kRefusalBytes - refusal_.size()));
        return;
    }
    const std::size_t last = data.rfind('\n');
    if (last == std::string_view::npos) {
        partial_.append(data);
        return;
    }
    std::size_t from = 0;
    if (!partial_.empty()) {
        const std::size_t end = data.find('\n');
        partial_.append(data.substr(0, end));
        readLine(partial_);
        partial_.clear();
        from = end + 1;
    }
    protocol::forEachReplyLine(data.substr(from, last - from),
                               [this](std::string_view line) { readLine(line); });
    partial_.assign(data.substr(last + 1));
}

void StrokeSyncAgent::Fetch::connectionDidFinishLoading(foundation::URLConnection&,
                                                        long statusCode) {
    const bool answered = statusCode >= 200 && statusCode < 300;
    if (answered) readLine(partial_);
    if (!answered && protocol::isUserIdTaken(statusCode, refusal_)) {
        agent_.fetchRefusedItsUser(*this);
        return;
    }
    agent_.fetchEnded(answered);
}

void StrokeSyncAgent::Fetch::connection_didFailWithError(foundation::URLConnection&,
                                                         const foundation::URLError&) {
    agent_.fetchEnded(false);
}

// As the agent reads a reply's lines, but against the canvas the command names: a fetch of a
// canvas about to be opened is of another canvas than the one in use.
void StrokeSyncAgent::Fetch::readLine(std::string_view line) {
    switch (protocol::readReplyLine(line)) {
        case protocol::ReplyLine::Stroke: {
            const auto parts = protocol::splitCommandLine(line);
            if (parts && protocol::commandKind(parts->word) == protocol::CommandKind::Append &&
                parts->canvas != results_.canvasID)
                break;
            results_.strokes.emplace_back(line);
            break;
        }
        case protocol::ReplyLine::Reload: {
            const auto parts = protocol::splitCommandLine(line);
            if (!parts || protocol::commandKind(parts->word) != protocol::CommandKind::Delete ||
                parts->canvas == results_.canvasID)
                results_.reload = true;
            break;
        }
        case protocol::ReplyLine::CanvasId:
            results_.canvas_ids.emplace_back(line);
            break;
        case protocol::ReplyLine::Nothing:
            break;
    }
}

void StrokeSyncAgent::fetch(const std::string& command, FetchDone done, std::string as_user) {
    cancelFetch();
    fetch_as_ = std::move(as_user);
    fetch_ = std::make_unique<Fetch>(*this, command, std::move(done), kTriesWithFreshIDs - 1);
}

void StrokeSyncAgent::cancelFetch() {
    fetch_.reset();
    fetch_as_.clear();
}

// The server took the fetch's user id for another's: a fresh one takes its place (the canvas's
// own when it was the canvas's), and the fetch goes again under it, until its tries run out.
void StrokeSyncAgent::fetchRefusedItsUser(Fetch& refused) {
    if (refused.triesLeft() <= 0 || canvas == nullptr) return fetchEnded(false);
    const std::string taken = refused.results().user_id;
    if (fetch_as_.empty())
        replaceTakenUserID(taken);
    else
        fetch_as_ = canvas->replaceTakenUserID(taken);
    std::unique_ptr<Fetch> ended = std::move(fetch_);
    fetch_ = std::make_unique<Fetch>(*this, ended->command(), std::move(ended->done()),
                                     ended->triesLeft() - 1);
}

// The fetch is let go only once this returns to its callback, the last thing it does.
void StrokeSyncAgent::fetchEnded(bool answered) {
    std::unique_ptr<Fetch> ended = std::move(fetch_);
    fetch_as_.clear();
    FetchDone done = std::move(ended->done());
    if (!answered) {
        if (done) done(nullptr);
        // A reload that this fetch stood in the way of is asked for again.
        if (canvas_should_be_refreshed && !fetching()) announce_reply();
        return;
    }
    Fetched& answer = ended->results();
    if (done) done(&answer);
    {
        std::lock_guard<std::recursive_mutex> guard(delegate->lock);
        const bool inUse = canvas != nullptr && canvas->canvas_id == answer.canvasID;
        if (inUse) {
            for (KVStroke& s : answer.strokes) returned_strokes.push_back(std::move(s));
            if (answer.reload) canvas_should_be_refreshed = true;
        }
        for (std::string& id : answer.canvas_ids) canvas_list.push_back(std::move(id));
    }
    announce_reply();
    if (!requesting) send_queued_command();
}

void StrokeSyncAgent::get_strokes(FetchDone done) {
    const std::string id = canvas->canvasID();
    fetch(protocol::getStrokesCommand(id), [this, done = std::move(done)](Fetched* answer) {
        if (answer != nullptr && canvas->canvas_id == answer->canvasID)
            watch(answer->canvasID, answer->seq);
        if (done) done(answer);
    });
}

void StrokeSyncAgent::search_canvas_list(std::string nickname, FetchDone done, bool quiet) {
    const std::string id = !quiet ? canvas->canvasID()
                           : canvas->canvas_id.empty()
                               ? KVCanvas::newCanvasID(canvas->user_nickname)
                               : canvas->canvas_id;
    fetch(protocol::searchCanvasListCommand(id, nickname), std::move(done));
}

void StrokeSyncAgent::reload_strokes(std::function<void()> replace) {
    if (fetching()) return;
    get_strokes([this, replace = std::move(replace)](Fetched* answer) {
        if (answer == nullptr) {
            reload_retry.failed([this] { resume(); });
            return;
        }
        reload_retry.succeeded();
        if (replace) replace();
    });
}
