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
#include "platform/graphics/Image.h"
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

// The shape of the ids the app makes: a nickname, "@" and 17 digits.
bool looksLikeCanvasID(const std::string& text) {
    const std::size_t at = text.rfind('@');
    if (at == std::string::npos || at == 0 || text.size() - at - 1 != 17) return false;
    return std::all_of(text.begin() + std::ptrdiff_t(at) + 1, text.end(),
                       [](char d) { return d >= '0' && d <= '9'; });
}

std::string withSlash(std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

}  // namespace

// A link names its server by everything before the app's fragment or the picture's path.
std::optional<KelvaroViewController::Linked> KelvaroViewController::linkedCanvas(
    const std::string& text, const std::string& serverURL) {
    Linked linked;
    if (text.starts_with("http://") || text.starts_with("https://")) {
        const std::size_t hash = text.find('#');
        const std::size_t path = text.find("/canvas/", text.find("//") + 2);
        std::string base;
        if (hash != std::string::npos) {
            base = text.substr(0, hash);
            linked.canvas = protocol::percentDecoded(std::string_view(text).substr(hash + 1));
        } else if (path != std::string::npos) {
            base = text.substr(0, path + 1);
            std::string_view target = std::string_view(text).substr(path + 1);
            target = target.substr(0, target.find('?'));
            linked.canvas = protocol::picturePathCanvas(target).value_or("");
        }
        if (linked.canvas.empty()) {
            linked.problem = "that link names no canvas";
        } else if (withSlash(base) != withSlash(serverURL)) {
            linked.problem = "that link is to another server: " + withSlash(base);
        }
    } else if (looksLikeCanvasID(text)) {
        linked.canvas = text;
    } else {
        return std::nullopt;
    }
    if (linked.problem.empty() && protocol::canvasIdFault(linked.canvas) != protocol::IdFault::None)
        linked.problem = "that link names no canvas";
    return linked;
}

// With nothing listed yet, the screen lists the latest canvases as it opens, without an
// overlay: the screen is usable meanwhile, and a search of the person's own replaces it.
void KelvaroViewController::showNicknameView(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (nickname_field != nullptr) nickname_field->setText(c->user_nickname);
    presentModalViewController_animated(nicknameviewcontroller, true);
    if (canvas_list.empty() && !loading_ && !c->sync_agent.fetching()) search("", false);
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

// The search runs in the background, beside the canvas's queue. A search that got no answer
// says so and keeps the results there were: an empty list would read as a nickname without
// canvases.
// A link of a canvas or a canvas id opens that canvas at once.
void KelvaroViewController::searchBarSearchButtonClicked(ui::SearchBar* searchBar) {
    KVCanvas* c = canvas();
    if (c == nullptr || searchBar == nullptr) return;
    searchBar->resignFirstResponder();
    const std::string text = withoutBlanks(searchBar->text());
    if (const auto linked = linkedCanvas(text, c->sync_agent.ServerURL)) {
        if (!linked->problem.empty()) return showNotice(linked->problem);
        openCanvas(linked->canvas, "Opening " + describeCanvasID(linked->canvas).first + "…");
        return;
    }
    search(text, true);
}

void KelvaroViewController::search(const std::string& nickname, bool overlay) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    cancelLoading(nullptr);  // the request it replaces ends as its Cancel would end it
    foundation::debugLog("search canvas %s", nickname.c_str());
    if (overlay)
        showLoading(nickname.empty() ? std::string("Finding the latest canvases…")
                                     : "Finding the canvases of " + nickname + "…");
    c->sync_agent.search_canvas_list(
        nickname,
        [this, nickname, overlay](StrokeSyncAgent::Fetched* answer) {
            if (overlay) hideLoading();
            if (answer == nullptr) {
                if (overlay) showNotice("search failed: could not reach the server");
                return;
            }
            canvas_list = std::move(answer->canvas_ids);
            searched_ = nickname;
            canvas_details_.clear();
            if (search_result_table != nullptr) search_result_table->reloadData();
            fetchThumbnails();
            if (!canvas_list.empty()) fetchCanvasDetails(nickname);
        },
        !overlay);
}

// A GET of one resource in the background, its body kept up to a limit (more is not what was
// asked for), handed over when it ends: the status (0 when it failed), the body, and its type.
class KelvaroViewController::PageFetch final : public foundation::URLConnectionDelegate {
  public:
    using Done = std::function<void(long status, std::string body, const std::string& type)>;
    PageFetch(const std::string& url, double timeout, std::size_t limit, Done done)
        : limit_(limit), done_(std::move(done)) {
        foundation::URLRequest request = foundation::URLRequest::requestWithURL(url);
        request.setHTTPMethod("GET");
        request.setTimeoutInterval(timeout);
        connection_ = std::make_unique<foundation::URLConnection>(request, *this);
    }
    void connection_didReceiveData(foundation::URLConnection&, std::string_view data) override {
        if (body_.size() + data.size() <= limit_)
            body_.append(data);
        else
            failed_ = true;
    }
    // `done` is the last thing done with *this, which it may destroy.
    void connectionDidFinishLoading(foundation::URLConnection& connection,
                                    long statusCode) override {
        const std::string type = connection.responseHeader("Content-Type").value_or("");
        Done done = std::move(done_);
        done(failed_ ? 0 : statusCode, std::move(body_), type);
    }
    void connection_didFailWithError(foundation::URLConnection&,
                                     const foundation::URLError&) override {
        Done done = std::move(done_);
        done(0, {}, {});
    }

  private:
    std::size_t limit_;
    Done done_;
    std::string body_;
    bool failed_ = false;
    std::unique_ptr<foundation::URLConnection> connection_;
};

namespace {

// A picture of 320 × 480 is far smaller, even at scale 4; more is not a picture of ours.
constexpr std::size_t kLargestPicture = 16 << 20;

}  // namespace

// A nickname typed and not yet confirmed names the new canvas too.
void KelvaroViewController::newCanvasPressed(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (nickname_field != nullptr) nicknameChanged(nickname_field);
    openCanvas("", "Starting a new canvas…");
}

// The screen closes once the canvas has opened; an open that got no answer leaves the canvas
// and the screen as they were, and says so. Meanwhile the server's picture of the canvas, at
// the canvas's backing scale, shows as soon as it has come, so that the canvas is not blank
// while its strokes load.
void KelvaroViewController::openCanvas(const std::string& id, const std::string& what) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    cancelLoading(nullptr);  // the request it replaces ends as its Cancel would end it
    showLoading(what);
    const std::uint64_t open = ++opening_;
    picture_fetch_.reset();
    if (!id.empty())
        picture_fetch_ = std::make_unique<PageFetch>(
            pictureURL(id) + "?scale=" + std::to_string(c->backingScale()), 10.0, kLargestPicture,
            [this, open](long status, std::string body, const std::string&) {
                dropLater(std::move(picture_fetch_));
                if (status == 200 && open == opening_) showOpeningPicture(open, std::move(body));
            });
    c->setCanvasID(id, [this, id](bool opened) {
        ++opening_;
        hideLoading();
        if (!opened) {
            if (KVCanvas* shown = canvas()) shown->showLayersAgain();
            showNotice("could not open " + (id.empty() ? std::string("a new canvas") : id) +
                       ": could not reach the server");
            return;
        }
        dismissNicknameView(nullptr);
    });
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
    whenServerServesAppKnown([this, id = c->canvas_id](bool servesApp) {
        if (servesApp) {
            ui::sharingServices().copyText(appLink(id));
            showNotice("link copied");
        } else {
            ui::sharingServices().copyText(pictureURL(id));
            showNotice("link copied: the picture");
        }
    });
}

// The picture may be decoded from a later browser task: it shows only while that open waits.
void KelvaroViewController::showOpeningPicture(std::uint64_t open, std::string png) {
    const std::weak_ptr<const int> alive = alive_;
    ui::sharingServices().readPNG(std::move(png), [this, alive, open](const gfx::Image* picture) {
        if (alive.expired() || picture == nullptr || open != opening_ || !loading_) return;
        if (KVCanvas* c = canvas()) c->showPicture(*picture);
    });
}

// Asked in the background once the server has answered (a server that could not be reached is
// asked again the next time): the app's page is its reply to a GET of its base URL. `told`
// hears the answer at once when it is known, else when it comes; a second question while one
// is asked waits for the same answer.
void KelvaroViewController::whenServerServesAppKnown(std::function<void(bool)> told) {
    const KVCanvas* c = canvas();
    if (c == nullptr) return;
    const std::string server = c->sync_agent.ServerURL;
    if (const auto known = server_serves_app_.find(server); known != server_serves_app_.end()) {
        if (told) told(known->second);
        return;
    }
    if (told) serves_app_waiting_.push_back(std::move(told));
    if (serves_app_fetch_) return;
    serves_app_fetch_ = std::make_unique<PageFetch>(
        server, 5.0, kLargestPicture,
        [this, server](long status, std::string, const std::string& type) {
            const bool page = status == 200 && type.starts_with("text/html");
            if (status != 0) server_serves_app_[server] = page;
            std::vector<std::function<void(bool)>> waiting = std::move(serves_app_waiting_);
            serves_app_waiting_.clear();
            dropLater(std::move(serves_app_fetch_));
            for (auto& w : waiting) w(page);
        });
}

std::string KelvaroViewController::appLink(const std::string& canvasID) const {
    const KVCanvas* c = canvas();
    return withSlash(c != nullptr ? c->sync_agent.ServerURL : std::string()) +
           protocol::appLinkFragment(canvasID);
}

// A search that found nothing says so in the list's one row.
int KelvaroViewController::tableView_numberOfRowsInSection(ui::TableView&, int) {
    if (canvas_list.empty() && searched_) return 1;
    return int(canvas_list.size());
}

std::unique_ptr<ui::TableViewCell> KelvaroViewController::tableView_cellForRowAtIndexPath(
    ui::TableView& tableView, const ui::IndexPath& indexPath) {
    std::unique_ptr<ui::TableViewCell> cell =
        tableView.dequeueReusableCellWithIdentifier(CellIdentifier);
    if (!cell) cell = std::make_unique<ui::TableViewCell>(gfx::Rect{}, CellIdentifier);
    const bool inList = indexPath.row >= 0 && std::size_t(indexPath.row) < canvas_list.size();
    if (!inList && searched_) {
        cell->textLabel().setText(searched_->empty() ? std::string("No canvases yet")
                                                     : "No canvases of '" + *searched_ + "'");
        cell->detailTextLabel().setText("");
        cell->setImageData({});
        return cell;
    }
    const std::string id = inList ? canvas_list[std::size_t(indexPath.row)] : std::string();
    auto [name, when] = describeCanvasID(id);
    if (const auto d = canvas_details_.find(id); d != canvas_details_.end()) {
        when = d->second.last_painted > 0
                   ? "painted " + localMinute(std::time_t(d->second.last_painted / 1000))
                   : std::string();
        if (!d->second.painter.empty())
            when += (when.empty() ? "" : " · ") + std::string("by ") +
                    std::string(protocol::nicknameOfUserId(d->second.painter));
    }
    const KVCanvas* c = canvas();
    if (c != nullptr && !id.empty() && id == c->canvas_id)
        when += (when.empty() ? "" : " · ") + std::string("open now");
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
    const std::string id = canvas_list[std::size_t(indexPath.row)];
    openCanvas(id, "Opening " + describeCanvasID(id).first + "…");
}

KelvaroViewController::KelvaroViewController() = default;

KelvaroViewController::~KelvaroViewController() {
    stopStatusUpdates();
    stopSpinning();
    if (drop_timer_ != 0) foundation::RunLoop::main().cancelTimer(drop_timer_);
}

// One picture at a time, the rows in order; each arrival shows at once.
void KelvaroViewController::fetchThumbnails() {
    const KVCanvas* c = canvas();
    if (c == nullptr || thumbnail_fetch_) return;
    for (const std::string& id : canvas_list) {
        if (thumbnails.count(id) != 0 || thumbnail_failed_.count(id) != 0) continue;
        thumbnail_fetch_ = std::make_unique<PageFetch>(
            pictureURL(id), 10.0, kLargestPicture,
            [this, id](long status, std::string body, const std::string&) {
                if (status == 200)
                    thumbnails[id] = std::move(body);
                else
                    thumbnail_failed_.insert(id);
                if (status == 200 && search_result_table != nullptr)
                    search_result_table->reloadData();
                dropLater(std::move(thumbnail_fetch_));
                fetchThumbnails();
            });
        return;
    }
}

// A fetch ends inside its own callback: it is let go from the loop, once that has returned.
void KelvaroViewController::dropLater(std::unique_ptr<PageFetch> ended) {
    if (!ended) return;
    ended_fetches_.push_back(std::move(ended));
    if (drop_timer_ != 0) return;
    drop_timer_ = foundation::RunLoop::main().scheduleTimer(std::chrono::milliseconds(0), [this] {
        drop_timer_ = 0;
        ended_fetches_.clear();
    });
}

std::string KelvaroViewController::pictureURL(const std::string& canvasID) const {
    const KVCanvas* c = canvas();
    return withSlash(c != nullptr ? c->sync_agent.ServerURL : std::string()) +
           protocol::picturePath(canvasID);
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
    const std::string when = localMinute(t);
    if (when.empty()) return {id, {}};
    return {id.substr(0, at), when};
}

std::string KelvaroViewController::localMinute(std::time_t t) {
    std::tm local{};
    if (t == std::time_t(-1) || localtime_r(&t, &local) == nullptr) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// "<canvas id> <ms> <painter or ->" a line; a line of another shape tells nothing.
std::map<std::string, KelvaroViewController::CanvasDetail> KelvaroViewController::readCanvasDetails(
    std::string_view reply) {
    std::map<std::string, CanvasDetail> details;
    protocol::forEachReplyLine(reply, [&](std::string_view line) {
        const std::size_t first = line.find(' '), second = line.find(' ', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) return;
        const std::string_view ms = line.substr(first + 1, second - first - 1);
        if (ms.empty() || ms.size() > 18 ||
            !std::all_of(ms.begin(), ms.end(), [](char d) { return d >= '0' && d <= '9'; }))
            return;
        CanvasDetail d;
        for (const char c : ms) d.last_painted = d.last_painted * 10 + (c - '0');
        const std::string_view painter = line.substr(second + 1);
        if (painter != "-") d.painter = std::string(painter);
        details[std::string(line.substr(0, first))] = std::move(d);
    });
    return details;
}

// The list's second lines: when each canvas was last painted, and who made it match.
void KelvaroViewController::fetchCanvasDetails(const std::string& nickname) {
    const KVCanvas* c = canvas();
    if (c == nullptr) return;
    details_fetch_ = std::make_unique<PageFetch>(
        withSlash(c->sync_agent.ServerURL) +
            "canvases?nickname=" + protocol::percentEncoded(nickname),
        10.0, kLargestPicture, [this](long status, std::string body, const std::string&) {
            dropLater(std::move(details_fetch_));
            if (status != 200) return;
            canvas_details_ = readCanvasDetails(body);
            if (search_result_table != nullptr) search_result_table->reloadData();
        });
}
