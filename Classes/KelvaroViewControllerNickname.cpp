// The nickname screen: the user's nickname, the search for the canvases of a nickname, the
// switch to one of them and the start of a new canvas.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <new>
#include <optional>

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"
#include "Classes/Protocol.h"
#include "Classes/StrokeSyncAgent.h"
#include "Classes/render/StrokePicture.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URLConnection.h"
#include "platform/ui/Sharing.h"

namespace {

// Only the blank itself goes; other white space stays.
std::string withoutBlanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// A nickname begins every id the app makes, and the server takes ids of at most
// protocol::kMaxIdBytes without spaces or control characters: the field keeps neither and at
// most 64 bytes, cut
// before a character that would not fit whole.
std::string nicknameOf(const std::string& typed) {
    std::string name;
    for (const char c : typed) {
        if (protocol::mayStandInAnId(c)) name += c;
    }
    if (name.size() <= KelvaroViewController::NicknameLimit) return name;
    std::size_t end = KelvaroViewController::NicknameLimit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0u) == 0x80u) --end;
    return name.substr(0, end);
}

}  // namespace

void KelvaroViewController::showNicknameView(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (nickname_field != nullptr) nickname_field->setText(c->user_nickname);
    presentModalViewController_animated(nicknameviewcontroller, true);
}

void KelvaroViewController::dismissNicknameView(ui::Object*) {
    dismissModalViewControllerAnimated(true);
}

// The screen stays open. An empty nickname keeps the one there was; the field then shows the
// nickname as taken.
void KelvaroViewController::nicknameChanged(ui::Object* sender) {
    if (auto* responder = dynamic_cast<ui::Responder*>(sender)) responder->resignFirstResponder();
    KVCanvas* c = canvas();
    if (c == nullptr || nickname_field == nullptr) return;
    const std::string nickname = nicknameOf(nickname_field->text());
    if (!nickname.empty()) c->setNickname(nickname);
    nickname_field->setText(c->user_nickname);
}

// A short-lived agent of its own makes the blocking request, so that the canvas's queue takes no
// part. A search that got no answer says so and keeps the results there were: an empty list
// would read as a nickname without canvases.
void KelvaroViewController::searchBarSearchButtonClicked(ui::SearchBar* searchBar) {
    KVCanvas* c = canvas();
    if (c == nullptr || searchBar == nullptr) return;
    searchBar->resignFirstResponder();
    auto agent = std::make_unique<StrokeSyncAgent>();
    agent->ServerURL = c->sync_agent.ServerURL;
    agent->canvas = c;
    const std::string nickname = withoutBlanks(searchBar->text());
    foundation::debugLog("search canvas %s", nickname.c_str());
    showLoading(nickname.empty() ? std::string("Finding the latest canvases…")
                                 : "Finding the canvases of " + nickname + "…");
    const bool answered =
        agent->send_command(protocol::searchCanvasListCommand(c->canvasID(), nickname), true);
    hideLoading();
    if (!answered) {
        showNotice("search failed: could not reach the server");
        return;
    }
    canvas_list = agent->canvas_list;
    if (search_result_table != nullptr) search_result_table->reloadData();
    fetchThumbnails();
}

// One picture at a time, the rows in order; each arrival shows at once.
class KelvaroViewController::ThumbnailFetch final : public foundation::URLConnectionDelegate {
  public:
    ThumbnailFetch(KelvaroViewController& owner, std::string id, const std::string& url)
        : owner_(owner), id_(std::move(id)) {
        foundation::URLRequest request = foundation::URLRequest::requestWithURL(url);
        request.setHTTPMethod("GET");
        request.setTimeoutInterval(10.0);
        connection_ = std::make_unique<foundation::URLConnection>(request, *this);
    }
    void connection_didReceiveData(foundation::URLConnection&, std::string_view data) override {
        // A picture of 320 × 480 is far smaller; more is not a picture of ours.
        if (body_.size() + data.size() <= kLargest)
            body_.append(data);
        else
            failed_ = true;
    }
    void connectionDidFinishLoading(foundation::URLConnection&, long statusCode) override {
        finish(statusCode == 200 && !failed_);
    }
    void connection_didFailWithError(foundation::URLConnection&,
                                     const foundation::URLError&) override {
        finish(false);
    }

  private:
    static constexpr std::size_t kLargest = 4 << 20;
    // The fetch is dropped and the next one started from the loop, once this callback has
    // returned.
    void finish(bool ok) {
        KelvaroViewController& owner = owner_;
        if (ok)
            owner.thumbnails[id_] = std::move(body_);
        else
            owner.thumbnail_failed_.insert(id_);
        if (ok && owner.search_result_table != nullptr) owner.search_result_table->reloadData();
        owner.thumbnail_timer_ =
            foundation::RunLoop::main().scheduleTimer(std::chrono::milliseconds(0), [&owner] {
                owner.thumbnail_timer_ = 0;
                owner.thumbnail_fetch_.reset();
                owner.fetchThumbnails();
            });
    }
    KelvaroViewController& owner_;
    std::string id_;
    std::string body_;
    bool failed_ = false;
    std::unique_ptr<foundation::URLConnection> connection_;
};

// A nickname typed and not yet confirmed names the new canvas too.
void KelvaroViewController::newCanvasPressed(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (nickname_field != nullptr) nicknameChanged(nickname_field);
    showLoading("Starting a new canvas…");
    c->setCanvasID("");
    hideLoading();
    dismissNicknameView(nullptr);
}

bool KelvaroViewController::writePicture(const std::string& path, int scale) const {
    KVCanvas* c = canvas();
    if (c == nullptr || c->display_bitmap == nullptr || path.empty() || scale < 1 ||
        scale > kMaxExportScale)
        return false;
    if (scale == c->backingScale()) {
        const std::int32_t w = c->width * scale, h = c->height * scale;
        return ui::sharingServices().writePNG(
            gfx::Image::over(c->display_bitmap.get(), w, h, w, {0, 0, w, h}), path);
    }
    try {
        c->readSavedHistory();
        const StrokePicture picture(c->strokes_history, scale);
        const StrokeRenderer& r = picture.renderer();
        return ui::sharingServices().writePNG(
            gfx::Image::over(picture.display(), r.width(), r.height(), r.width(),
                             {0, 0, r.width(), r.height()}),
            path);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void KelvaroViewController::savePicturePressed(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    std::string name = c->canvas_id.empty() ? std::string("kelvaro") : c->canvas_id;
    for (char& ch : name)
        if (ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) ch = '_';
    // The file's name is what fits the status area; the folder is the one just chosen.
    ui::sharingServices().askSavePath(name + ".png", {1, 2, 4}, [this](const ui::SavePlace& p) {
        const std::string file = p.path.substr(p.path.rfind('/') + 1);
        showNotice(writePicture(p.path, p.scale) ? "saved " + file : "could not save " + p.path);
    });
}

void KelvaroViewController::copyLinkPressed(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (c->canvas_id.empty()) {
        showNotice("no link yet: the canvas gets one with its first stroke");
        return;
    }
    if (serverServesApp()) {
        ui::sharingServices().copyText(appLink(c->canvas_id));
        showNotice("link copied");
    } else {
        ui::sharingServices().copyText(pictureURL(c->canvas_id));
        showNotice("link copied: the picture");
    }
}

// Asked once the server has answered (a server that could not be reached is asked again the
// next time): the app's page is its reply to a GET of its base URL.
bool KelvaroViewController::serverServesApp() {
    const KVCanvas* c = canvas();
    if (c == nullptr) return false;
    const std::string& server = c->sync_agent.ServerURL;
    if (const auto known = server_serves_app_.find(server); known != server_serves_app_.end())
        return known->second;
    foundation::URLRequest request = foundation::URLRequest::requestWithURL(server);
    request.setHTTPMethod("GET");
    request.setTimeoutInterval(5.0);
    showLoading("Asking the server for the link…");
    const std::optional<foundation::URLResponse> reply =
        foundation::URLConnection::sendSynchronousRequest(request);
    hideLoading();
    if (!reply) return false;
    const std::optional<std::string> type = reply->header("Content-Type");
    const bool page = reply->statusCode == 200 && type && type->starts_with("text/html");
    server_serves_app_[server] = page;
    return page;
}

std::string KelvaroViewController::appLink(const std::string& canvasID) const {
    const KVCanvas* c = canvas();
    std::string url = c != nullptr ? c->sync_agent.ServerURL : std::string();
    if (url.empty() || url.back() != '/') url += '/';
    return url + protocol::appLinkFragment(canvasID);
}

int KelvaroViewController::tableView_numberOfRowsInSection(ui::TableView&, int) {
    return int(canvas_list.size());
}

std::unique_ptr<ui::TableViewCell> KelvaroViewController::tableView_cellForRowAtIndexPath(
    ui::TableView& tableView, const ui::IndexPath& indexPath) {
    std::unique_ptr<ui::TableViewCell> cell =
        tableView.dequeueReusableCellWithIdentifier(CellIdentifier);
    if (!cell) cell = std::make_unique<ui::TableViewCell>(gfx::Rect{}, CellIdentifier);
    const bool inList = indexPath.row >= 0 && std::size_t(indexPath.row) < canvas_list.size();
    const std::string id = inList ? canvas_list[std::size_t(indexPath.row)] : std::string();
    const auto [name, when] = describeCanvasID(id);
    cell->textLabel().setText(name);
    cell->detailTextLabel().setText(when);
    const auto picture = thumbnails.find(id);
    cell->setImageData(picture != thumbnails.end() ? picture->second : std::string());
    return cell;
}

void KelvaroViewController::tableView_didSelectRowAtIndexPath(ui::TableView&,
                                                              const ui::IndexPath& indexPath) {
    KVCanvas* c = canvas();
    if (c == nullptr || indexPath.row < 0 || std::size_t(indexPath.row) >= canvas_list.size())
        return;
    const std::string& id = canvas_list[std::size_t(indexPath.row)];
    showLoading("Opening " + describeCanvasID(id).first + "…");
    c->setCanvasID(id);
    hideLoading();
    dismissNicknameView(nullptr);
}

KelvaroViewController::KelvaroViewController() = default;

KelvaroViewController::~KelvaroViewController() {
    stopStatusUpdates();
    if (thumbnail_timer_ != 0) foundation::RunLoop::main().cancelTimer(thumbnail_timer_);
}

void KelvaroViewController::fetchThumbnails() {
    const KVCanvas* c = canvas();
    if (c == nullptr || thumbnail_fetch_ || thumbnail_timer_ != 0) return;
    for (const std::string& id : canvas_list) {
        if (thumbnails.count(id) != 0 || thumbnail_failed_.count(id) != 0) continue;
        thumbnail_fetch_ = std::make_unique<ThumbnailFetch>(*this, id, pictureURL(id));
        return;
    }
}

std::string KelvaroViewController::pictureURL(const std::string& canvasID) const {
    const KVCanvas* c = canvas();
    std::string url = c != nullptr ? c->sync_agent.ServerURL : std::string();
    if (url.empty() || url.back() != '/') url += '/';
    return url + protocol::picturePath(canvasID);
}

std::pair<std::string, std::string> KelvaroViewController::describeCanvasID(const std::string& id) {
    const std::size_t at = id.rfind('@');
    if (at == std::string::npos || id.size() - at - 1 != 17) return {id, {}};
    int v[6] = {};
    const std::size_t widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t p = at + 1;
    for (int i = 0; i < 6; ++i) {
        for (std::size_t k = 0; k < widths[i]; ++k, ++p) {
            const char d = id[p];
            if (d < '0' || d > '9') return {id, {}};
            v[i] = v[i] * 10 + (d - '0');
        }
    }
    for (; p < id.size(); ++p)
        if (id[p] < '0' || id[p] > '9') return {id, {}};
    std::tm gmt{};
    gmt.tm_year = v[0] - 1900;
    gmt.tm_mon = v[1] - 1;
    gmt.tm_mday = v[2];
    gmt.tm_hour = v[3];
    gmt.tm_min = v[4];
    gmt.tm_sec = v[5];
    const std::time_t t = timegm(&gmt);
    std::tm local{};
    if (t == std::time_t(-1) || localtime_r(&t, &local) == nullptr) return {id, {}};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return {id.substr(0, at), text};
}
